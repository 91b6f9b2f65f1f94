import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { openPage, ready, settled, shot, useBrowser } from "./harness.mjs";
import { populate } from "./screens-data.mjs";

// Path, screenshot name, an element the screen shows once its data is in, and where its
// title lives in the text tables.
const SCREENS = [
  ["/address-book", "address-book", ".qx-contact-card", "common", "addressBookTitle"],
  ["/history", "history", ".qx-table", "history", "title"],
  ["/chat", "chat", ".chat-bubble", "chat", "title"],
  ["/devices", "devices", ".qx-device-card", "common", "devicesTitle"],
  ["/security", "security", ".security-log", "security", "title"],
  ["/updates", "updates", ".version-figure", "updates", "title"],
  ["/logs", "logs", ".log-line", "logs", "title"],
  ["/settings", "settings", ".settings-card", "settings", "title"],
  ["/about", "about", ".about-badge", "about", "title"],
  ["/transfers", "transfers", ".transfer-panel", "fileTransfer", "title"],
];

const texts = (language) => JSON.parse(readFileSync(new URL(`../src/i18n/${language}.json`, import.meta.url), "utf8"));

// The page and sidebar backgrounds of each theme, as the style sheet sets them.
const BACKGROUNDS = {
  light: { page: "rgb(245, 247, 251)", sidebar: "rgb(255, 255, 255)" },
  dark: { page: "rgb(15, 17, 23)", sidebar: "rgb(26, 29, 46)" },
};

// What a screen shows: its title, where its content box and the marked element sit against
// the sidebar and the window, and the colours under them.
const look = (page, marker) => page.evaluate((m) => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), width: Math.round(r.width), height: Math.round(r.height) };
  };
  return {
    title: document.querySelector(".page-header-title")?.textContent ?? null,
    sidebar: box(document.querySelector(".sidebar")),
    main: box(document.querySelector(".layout-main")),
    marker: box(document.querySelector(m)),
    pageWidth: document.documentElement.scrollWidth,
    background: getComputedStyle(document.body).backgroundColor,
    sidebarBackground: getComputedStyle(document.querySelector(".sidebar")).backgroundColor,
    titleColour: getComputedStyle(document.querySelector(".page-header-title")).color,
  };
}, marker);

// The router follows the address without reloading the page, as a sidebar click does.
const go = (page, path) => page.evaluate((p) => {
  history.pushState({}, "", p);
  dispatchEvent(new PopStateEvent("popstate"));
}, path);

/** One file per language keeps each file's run short on a busy machine. */
export function screensLook(language) {
  const env = useBrowser();
  const table = texts(language);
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
        for (const [path, name, marker, namespace, titleKey] of SCREENS) {
          await go(page, path);
          await page.locator(marker).first().waitFor();
          await settled(page);
          const seen = await look(page, marker);
          const where = `${name} ${language} ${theme}: ${JSON.stringify(seen)}`;
          assert.equal(seen.title, table[namespace][titleKey], where);
          // The screen fills the space right of the sidebar, and nothing runs off the window.
          assert.equal(seen.main.left, seen.sidebar.right, where);
          assert.equal(seen.main.right, 1280, where);
          assert.ok(seen.pageWidth <= 1280, where);
          assert.ok(seen.marker.width > 0 && seen.marker.height > 0, where);
          assert.ok(seen.marker.left >= seen.main.left && seen.marker.right <= seen.main.right, where);
          assert.equal(seen.background, BACKGROUNDS[theme].page, where);
          assert.equal(seen.sidebarBackground, BACKGROUNDS[theme].sidebar, where);
          assert.notEqual(seen.titleColour, seen.background, where);
          await shot(page, `screen-${name}-${language}-${theme}`);
        }
        await context.close();
      });
    }
  });
}
