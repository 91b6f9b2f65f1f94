import { describe, it } from "node:test";
import { openPage, ready, shot, useBrowser } from "./harness.mjs";
import { populate } from "./screens-data.mjs";

const SCREENS = [
  ["/address-book", "address-book", ".qx-contact-card"],
  ["/history", "history", ".qx-table"],
  ["/chat", "chat", ".chat-bubble"],
  ["/devices", "devices", ".qx-device-card"],
  ["/security", "security", ".security-log"],
  ["/updates", "updates", ".version-figure"],
  ["/logs", "logs", ".log-line"],
  ["/settings", "settings", ".settings-card"],
  ["/about", "about", ".about-badge"],
  ["/transfers", "transfers", ".transfer-panel"],
];

// The router follows the address without reloading the page, as a sidebar click does.
const go = (page, path) => page.evaluate((p) => {
  history.pushState({}, "", p);
  dispatchEvent(new PopStateEvent("popstate"));
}, path);

/** One file per language keeps each file's run short on a busy machine. */
export function screensLook(language) {
  const env = useBrowser();
  describe(`screens in ${language}, both themes`, () => {
    for (const theme of ["light", "dark"]) {
      it(`${language} ${theme}`, async () => {
        populate(env.state);
        env.state.session = { id: "SES-1" };
        env.state.config.general.theme = theme;
        const { page, context } = await openPage(env, {
          width: 1280, height: 1180, storage: { "corvane-language": language, "corvane-theme": theme },
        });
        await ready(page);
        for (const [path, name, marker] of SCREENS) {
          await go(page, path);
          await page.locator(marker).first().waitFor();
          // Past the page's entry animation.
          await page.waitForTimeout(450);
          await shot(page, `screen-${name}-${language}-${theme}`);
        }
        await context.close();
      });
    }
  });
}
