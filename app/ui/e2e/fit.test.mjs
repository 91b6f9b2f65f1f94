import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { SHOTS, lightPixels, openPage, ready, settled, shot, useBrowser } from "./harness.mjs";
import { openSession } from "./main-road.mjs";
import { populate } from "./screens-data.mjs";

const env = useBrowser();

// The window's size when the program opens it.
const WIDTH = 1200;
const HEIGHT = 800;

// Every screen with its path and an element it shows once its data is in.
const SCREENS = [
  ["/", ".dashboard-table"], ["/connect", ".lan-connect"], ["/transfers", ".transfer-panel"],
  ["/address-book", ".qx-contact-card"], ["/history", ".qx-table"], ["/chat", ".chat-bubble"],
  ["/devices", ".qx-device-card"], ["/security", ".security-log"], ["/updates", ".version-figure"],
  ["/logs", ".log-line"], ["/settings", ".settings-card"], ["/about", ".about-badge"],
];

/**
 * The texts under `selector` that a user cannot read whole: cut by a box that clips them
 * (an ellipsis included), lying over another text, or a badge broken over lines.
 */
const textFaults = (page, selector) => page.evaluate((s) => {
  const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
  const shown = [];
  const faults = [];
  const walker = document.createTreeWalker(document.querySelector(s), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const el = node.parentElement;
    if (text === "" || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    if (rects.length === 0) continue;
    // Up to the first box that scrolls: a user reaches what lies past its edge.
    for (let box = el; box && box !== document.body; box = box.parentElement) {
      const style = getComputedStyle(box);
      const clipX = ["hidden", "clip"].includes(style.overflowX);
      const clipY = ["hidden", "clip"].includes(style.overflowY);
      const b = box.getBoundingClientRect();
      const cut = rects.some((r) => (clipX && (r.left < b.left - 1 || r.right > b.right + 1)) ||
        (clipY && (r.top < b.top - 1 || r.bottom > b.bottom + 1)));
      // A box of one pixel hides its text on purpose, for screen readers only.
      if (cut && b.width > 1 && b.height > 1) {
        faults.push(`"${text}" cut by ${name(box)}`);
        break;
      }
      if (["auto", "scroll"].includes(style.overflowX) || ["auto", "scroll"].includes(style.overflowY)) break;
    }
    // A badge is a short label: squeezed onto a second line, it no longer reads as one.
    if (el.closest(".badge") && new Set(rects.map((r) => Math.round(r.top))).size > 1) faults.push(`"${text}" breaks over lines`);
    shown.push({ el, text, rects });
  }
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  for (let i = 0; i < shown.length; i++) {
    for (let j = i + 1; j < shown.length; j++) {
      const [a, b] = [shown[i], shown[j]];
      if (a.el === b.el) continue;
      if (a.rects.some((ra) => b.rects.some((rb) => overlap(ra, rb)))) faults.push(`"${a.text}" over "${b.text}"`);
    }
  }
  return faults;
}, selector);

const go = (page, path) => page.evaluate((p) => {
  history.pushState({}, "", p);
  dispatchEvent(new PopStateEvent("popstate"));
}, path);

function unreadEntries() {
  const now = Date.now();
  const items = ["connected", "error", "update_available"].map((kind, i) => ({
    id: `n-${i}`, kind, title: `Entry ${i}`, message: "Laptop", timestamp: now - i * 3_600_000, read: false,
  }));
  return JSON.stringify({ state: { items }, version: 0 });
}

describe(`every text whole at ${WIDTH}×${HEIGHT}`, () => {
  for (const language of ["en", "sq"]) {
    it(`screens and the notification panel in ${language}`, async () => {
      populate(env.state);
      env.state.session = { id: "SES-1" };
      const { page, context } = await openPage(env, {
        width: WIDTH, height: HEIGHT, storage: { "corvane-language": language, "corvane-notifications": unreadEntries() },
      });
      await ready(page);
      const found = [];
      for (const [path, marker] of SCREENS) {
        await go(page, path);
        await page.locator(marker).first().waitFor();
        await settled(page);
        found.push(...(await textFaults(page, ".layout")).map((fault) => `${path}: ${fault}`));
        await shot(page, `fit-${path === "/" ? "home" : path.slice(1)}-${language}`);
      }
      await page.getByRole("button", { name: language === "en" ? "Notifications" : "Njoftimet" }).click();
      await page.locator(".notification-panel").waitFor();
      await settled(page);
      found.push(...(await textFaults(page, ".notification-panel")).map((fault) => `notifications: ${fault}`));
      await shot(page, `fit-notifications-${language}`);
      assert.deepEqual(found, []);
      await context.close();
    });
  }
});

// The theme's field colours: the select is drawn by the page, not by the toolkit's own look.
const FIELDS = {
  light: { background: "rgb(245, 247, 251)", color: "rgb(26, 29, 46)", border: "rgb(226, 232, 240)" },
  dark: { background: "rgb(15, 17, 23)", color: "rgb(241, 245, 249)", border: "rgb(45, 51, 72)" },
};

describe("settings drop-downs", () => {
  for (const theme of ["dark", "light"]) {
    it(`take the ${theme} theme's colours`, async () => {
      populate(env.state);
      env.state.config.general.theme = theme;
      const { page, context } = await openPage(env, {
        width: WIDTH, height: HEIGHT, path: "/settings", storage: { "corvane-theme": theme },
      });
      await ready(page);
      await page.locator("#settings-preset").waitFor();
      const looks = await page.locator("select.select-input").evaluateAll((selects) => selects.map((select) => {
        const style = getComputedStyle(select);
        const option = getComputedStyle(select.options[0]);
        return {
          id: select.id, appearance: style.appearance, background: style.backgroundColor, color: style.color,
          border: style.borderTopColor, option: [option.backgroundColor, option.color],
          arrow: style.backgroundImage !== "none",
        };
      }));
      const { background, color, border } = FIELDS[theme];
      assert.deepEqual(looks, ["settings-theme", "settings-preset"].map((id) => ({
        id, appearance: "none", background, color, border, option: [background, color], arrow: true,
      })));
      await page.locator("#settings-preset").scrollIntoViewIfNeeded();
      await shot(page, `settings-selects-${theme}`);
      await context.close();
    });
  }
});

// The session toolbar's colours: the monitor selector takes them from the bar.
const BAR = {
  light: { background: "rgb(255, 255, 255)", color: "rgb(100, 116, 139)" },
  dark: { background: "rgb(26, 29, 46)", color: "rgb(148, 163, 184)" },
};

describe("fields the browser draws parts of", () => {
  for (const theme of ["dark", "light"]) {
    it(`take the ${theme} theme's colours: the frame rate's spin buttons and the monitor selector`, async () => {
      populate(env.state);
      env.state.config.general.theme = theme;
      let { page, context } = await openPage(env, {
        width: WIDTH, height: HEIGHT, path: "/settings", storage: { "corvane-theme": theme },
      });
      await ready(page);
      const fps = page.locator("#settings-fps");
      await fps.scrollIntoViewIfNeeded();
      // The spin buttons show while the pointer is over the field.
      await fps.hover();
      const field = await fps.evaluate((input) => {
        const style = getComputedStyle(input);
        return { scheme: style.colorScheme, background: style.backgroundColor, color: style.color, border: style.borderTopColor };
      });
      assert.deepEqual(field, { scheme: theme, ...FIELDS[theme] });
      // The buttons sit in the right part of the field, past the digits.
      if (theme === "dark") assert.equal(await lightPixels(page, fps, { fromX: 0.6 }), 0, "light pixels in the spin buttons");
      await page.locator(".settings-card", { has: fps }).screenshot({ path: `${SHOTS}/settings-fps-${theme}.png` });
      await context.close();

      ({ page, context } = await openSession(env, { storage: { "corvane-theme": theme } }));
      const selector = page.locator(".session-monitor-select");
      const looks = await selector.evaluate((label) => {
        const select = label.querySelector("select");
        const [box, field, option] = [label, select, select.options[0]].map((el) => getComputedStyle(el));
        return {
          bar: { background: box.backgroundColor, color: box.color },
          select: { scheme: field.colorScheme, background: field.backgroundColor, color: field.color },
          option: [option.backgroundColor, option.color],
        };
      });
      assert.deepEqual(looks, {
        bar: BAR[theme],
        select: { scheme: theme, background: "rgba(0, 0, 0, 0)", color: BAR[theme].color },
        option: [FIELDS[theme].background, FIELDS[theme].color],
      });
      if (theme === "dark") assert.equal(await lightPixels(page, selector), 0, "light pixels in the monitor selector");
      await page.locator(".session-toolbar").screenshot({ path: `${SHOTS}/session-toolbar-${theme}.png` });
      await context.close();
    });
  }
});

// Each signalling state with the note the footer shows beside it, the longest of each kind.
const FOOTER_STATES = [
  ["Connecting", { registered: false, lan_online: true }],
  ["Disconnected", { registered: false, lan_online: false }],
  ["Connected", { registered: true, lan_online: true }],
];

// The window's default size, and the size it really gets on a 1280x800 screen once the
// desktop's panel and the title bar have taken their share.
const SIDEBAR_SIZES = [[WIDTH, HEIGHT], [1200, 775]];

// The page ships no font: its families are whatever the machine has. Beside the machine's
// own, the sidebar is measured with faces taller than the common ones (1.45 em from top to
// bottom, where DejaVu's are 1.16 em and Noto's 1.36 em), the machine's own faces under the
// page's family names with their heights overridden.
const TALL_FACES = [
  ["Segoe UI", ["DejaVu Sans", "Noto Sans", "Liberation Sans"]],
  ["Consolas", ["DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"]],
];
const FONT_SETS = [
  ["the machine's fonts", null],
  ["taller fonts", TALL_FACES.map(([family, faces]) => `@font-face { font-family: "${family}"; ` +
    `src: ${faces.map((face) => `local("${face}")`).join(", ")}; ascent-override: 105%; descent-override: 40%; }`).join("\n")],
];

async function useFonts(page, css) {
  if (!css) return;
  await page.addStyleTag({ content: css });
  // Each stand-in must be in use, or the machine's fonts would be measured twice.
  const loaded = await page.evaluate((families) => Promise.all(families.map(async (family) =>
    (await document.fonts.load(`16px "${family}"`)).length)), TALL_FACES.map(([family]) => family));
  assert.deepEqual(loaded, TALL_FACES.map(() => 1), "a stand-in face did not load");
}

for (const [width, height] of SIDEBAR_SIZES) {
  describe(`the sidebar at ${width}×${height}`, () => {
    for (const language of ["en", "sq"]) {
      it(`keeps each footer status on one line, the footer one height and the navigation unscrolled in ${language}, with the machine's fonts and taller ones`, async () => {
        const found = [];
        const heights = Object.fromEntries(FONT_SETS.map(([fonts]) => [fonts, {}]));
        for (const [signaling, status] of FOOTER_STATES) {
          env.state.signalingState = signaling;
          Object.assign(env.state.networkStatus, { signaling_state: signaling, ...status });
          const { page, context } = await openPage(env, { width, height, storage: { "corvane-language": language } });
          await ready(page);
          await page.locator(".sidebar-signaling-meta").waitFor();
          for (const [fonts, css] of FONT_SETS) {
            await useFonts(page, css);
            const look = await page.evaluate(() => {
              const lines = (el) => {
                const range = document.createRange();
                range.selectNodeContents(el);
                return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
              };
              const nav = document.querySelector(".sidebar-nav");
              return {
                texts: [...document.querySelectorAll(".sidebar-signaling span, .sidebar-theme-btn span")]
                  .filter((el) => el.textContent.trim() !== "").map((el) => [el.textContent, lines(el)]),
                navOverflow: nav.scrollHeight - nav.clientHeight,
                footer: document.querySelector(".sidebar-footer").getBoundingClientRect().height,
              };
            });
            for (const [text, count] of look.texts) if (count !== 1) found.push(`${fonts}, ${signaling}: "${text}" on ${count} lines`);
            if (look.navOverflow > 0) found.push(`${fonts}, ${signaling}: the navigation scrolls by ${look.navOverflow}px`);
            heights[fonts][signaling] = look.footer;
            const suffix = css ? "-tall-fonts" : "";
            await page.locator(".sidebar").screenshot({ path: `${SHOTS}/sidebar-${signaling.toLowerCase()}-${language}-${height}${suffix}.png` });
          }
          await context.close();
        }
        assert.deepEqual(found, []);
        // The state alternates while the server is unreachable: the footer must not jump.
        for (const byState of Object.values(heights)) {
          const first = byState[FOOTER_STATES[0][0]];
          assert.deepEqual(byState, Object.fromEntries(FOOTER_STATES.map(([signaling]) => [signaling, first])));
        }
      });
    }
  });
}
