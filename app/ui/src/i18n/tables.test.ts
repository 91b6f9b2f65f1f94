import { describe, expect, it } from "vitest";
import en from "./en.json";
import sq from "./sq.json";

type Table = { [key: string]: string | Table };

const tables: Record<"en" | "sq", Table> = { en, sq };

// Namespaces in table order, with the number of texts each holds (groups included).
const NAMESPACE_COUNTS: [string, number][] = [
  ["common", 113],
  ["dashboard", 52],
  ["settings", 41],
  ["sidebar", 22],
  ["history", 19],
  ["remote", 69],
  ["fileTransfer", 20],
  ["chat", 16],
  ["security", 28],
  ["updates", 21],
  ["logs", 10],
  ["about", 16],
  ["notifications", 18],
  ["wizard", 34],
];

const GROUPS = { dashboard: "actions", about: "techStack" } as const;

const PLACEHOLDER_NAMES = new Set([
  "name", "otp", "address", "message", "version", "state", "index", "seconds", "date", "count", "part",
]);

// Albanian texts that are deliberately the same as the English ones: the product's name,
// language names, terms kept in English, key names, fixed examples and technology tags.
const SAME_IN_BOTH = new Set([
  "common.appName",
  "common.online",
  "common.offline",
  "common.qualityUltra",
  "common.languageEnglish",
  "common.languageAlbanian",
  "dashboard.footerServerOnline",
  "dashboard.footerServerOffline",
  "dashboard.actions.wol",
  "settings.wakeOnLan",
  "settings.wakeOnLanAria",
  "remote.clipboard",
  "remote.statusOnline",
  "remote.ctrlAltDel",
  "remote.ctrlAltDelTitle",
  "remote.remoteDeviceIdPlaceholder",
  "remote.manualIpPlaceholder",
  "about.techStack.tls",
  "about.techStack.webrtc",
  "about.techStack.quic",
  "about.techStack.gtk",
  "about.techStack.react",
]);

function flatten(table: Table, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(table)) {
    if (typeof value === "string") out.set(prefix + key, value);
    else for (const [k, v] of flatten(value, `${prefix}${key}.`)) out.set(k, v);
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
}

const flat = { en: flatten(tables.en), sq: flatten(tables.sq) };

describe("text tables", () => {
  it.each(["en", "sq"] as const)("%s has the namespaces in order with their counts", (lang) => {
    const table = tables[lang];
    expect(Object.keys(table)).toEqual(NAMESPACE_COUNTS.map(([ns]) => ns));
    for (const [ns, count] of NAMESPACE_COUNTS) {
      expect(flatten(table[ns] as Table).size, `${lang}.${ns}`).toBe(count);
    }
    expect(flat[lang].size).toBe(479);
  });

  it.each(["en", "sq"] as const)("%s nests only the two groups, one level deep", (lang) => {
    const nested: string[] = [];
    for (const [ns, body] of Object.entries(tables[lang])) {
      expect(typeof body, ns).toBe("object");
      for (const [key, value] of Object.entries(body as Table)) {
        if (typeof value === "string") continue;
        nested.push(`${ns}.${key}`);
        for (const inner of Object.values(value)) expect(typeof inner).toBe("string");
      }
    }
    expect(nested.sort()).toEqual(Object.entries(GROUPS).map(([ns, g]) => `${ns}.${g}`).sort());
    expect(Object.keys((tables[lang].about as Table).techStack)).toHaveLength(6);
    expect(Object.keys((tables[lang].dashboard as Table).actions)).toHaveLength(7);
  });

  it("both languages hold the same keys in the same order", () => {
    expect([...flat.sq.keys()]).toEqual([...flat.en.keys()]);
  });

  it("keys are lowerCamelCase and no text is empty or padded", () => {
    for (const lang of ["en", "sq"] as const) {
      for (const [path, text] of flat[lang]) {
        for (const part of path.split(".")) expect(part, path).toMatch(/^[a-z][a-zA-Z0-9]*$/);
        expect(text.trim(), `${lang}.${path}`).not.toBe("");
        expect(text, `${lang}.${path}`).toBe(text.trim());
      }
    }
  });

  it("every text uses only known placeholders, written with double braces", () => {
    for (const lang of ["en", "sq"] as const) {
      for (const [path, text] of flat[lang]) {
        for (const name of placeholders(text)) {
          expect(PLACEHOLDER_NAMES.has(name), `${lang}.${path}: {{${name}}}`).toBe(true);
        }
        // A stray brace means a mistyped placeholder that would show up verbatim.
        expect(text.replace(/\{\{\w+\}\}/g, ""), `${lang}.${path}`).not.toMatch(/[{}]/);
      }
    }
  });

  it("each Albanian text carries exactly the placeholders of its English text", () => {
    for (const [path, english] of flat.en) {
      expect(placeholders(flat.sq.get(path) ?? ""), path).toEqual(placeholders(english));
    }
  });

  it("no Albanian text is left in English except the deliberate ones", () => {
    const same = [...flat.en].filter(([path, text]) => flat.sq.get(path) === text).map(([p]) => p);
    expect(same.sort()).toEqual([...SAME_IN_BOTH].sort());
  });
});
