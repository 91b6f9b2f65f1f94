import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { describe, it } from "node:test";
import { openPage, ready, settled, shot, useBrowser } from "./harness.mjs";
import { helpers, populate } from "./screens-data.mjs";

const env = useBrowser();
const { calls, toastText, open } = helpers(env, { openPage, ready, readFile });

describe("address book", () => {
  it("lists, filters and searches the saved computers", async () => {
    const { page, context, errors } = await open("/address-book");
    const names = () => page.locator(".qx-contact-name").allInnerTexts();
    await page.locator(".qx-contact-card").first().waitFor();
    assert.deepEqual(await names(), ["Lab Mac", "Office PC", "home server"]);
    assert.deepEqual(await page.locator(".qx-filter-tab").allInnerTexts(), ["All", "Favorites", "Lab", "Work"]);
    const office = page.locator(".qx-contact-card", { hasText: "Office PC" });
    assert.deepEqual(await office.locator(".qx-contact-meta").allInnerTexts(), ["111222333 · Work", "Rack 4, second shelf"]);
    assert.match(await page.locator(".qx-contact-card", { hasText: "Lab Mac" }).innerText(), /Last seen Jul 10, 2026/);
    assert.equal(await office.locator(".qx-contact-avatar").innerText(), "O");
    await page.getByRole("tab", { name: "Favorites" }).click();
    assert.deepEqual(await names(), ["Office PC"]);
    await page.getByRole("tab", { name: "Lab" }).click();
    assert.deepEqual(await names(), ["Lab Mac"]);
    await page.getByRole("tab", { name: "All" }).click();
    for (const [search, expected] of [["off", ["Office PC"]], ["5556", ["home server"]], ["SHELF", ["Office PC"]]]) {
      await page.getByRole("searchbox").fill(search);
      assert.deepEqual(await names(), expected, search);
    }
    await page.getByRole("searchbox").fill("nothing like it");
    assert.equal(await page.locator(".page-card .empty-state-title").innerText(), "No contacts");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("adds an entry, and a blank field saves nothing", async () => {
    const { page, context } = await open("/address-book");
    await page.locator(".qx-contact-card").first().waitFor();
    await page.getByRole("button", { name: "Add Computer" }).click();
    const dialog = page.getByRole("dialog", { name: "Add Computer" });
    await dialog.getByLabel("Device ID").fill("123123123");
    await dialog.getByLabel("Display name").fill("   ");
    await dialog.getByRole("button", { name: "Save" }).click();
    assert.equal(calls("add_address_book_entry").length, 0);
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.getByLabel("Device ID").getAttribute("maxlength"), "9");
    await dialog.getByLabel("Display name").fill("  Front Desk ");
    await dialog.getByRole("button", { name: "Save" }).click();
    assert.equal(await toastText(page, "Added"), "Added\nFront Desk saved");
    await page.locator(".qx-contact-name", { hasText: "Front Desk" }).waitFor();
    assert.deepEqual(calls("add_address_book_entry").map((c) => c.args), [{ address: "123123123", name: "Front Desk" }]);
    await dialog.waitFor({ state: "detached" });
    await context.close();
  });

  it("an edit replaces the entry, says what it cannot keep, and an unchanged edit sends nothing", async () => {
    const { page, context } = await open("/address-book");
    const office = page.locator(".qx-contact-card", { hasText: "Office PC" });
    await office.getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit Computer" });
    assert.equal(await dialog.getByLabel("Device ID").inputValue(), "111222333");
    assert.match(await dialog.locator(".qx-dialog-note").innerText(), /group, notes, favorite mark and last-connected time are not carried over/);
    await settled(page);
    await shot(page, "screen-address-book-edit-dialog-en-light");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(calls("add_address_book_entry").length + calls("remove_address_book_entry").length, 0);

    await page.locator(".qx-contact-card", { hasText: "home server" }).getByRole("button", { name: "Edit" }).click();
    assert.equal(await dialog.locator(".qx-dialog-note").count(), 0);
    await dialog.getByLabel("Display name").fill("Home Server");
    await dialog.getByRole("button", { name: "Save" }).click();
    assert.equal(await toastText(page, "Saved"), "Saved\nHome Server");
    await page.locator(".qx-contact-name", { hasText: "Home Server" }).waitFor();
    assert.deepEqual(env.state.calls.filter((c) => c.command.endsWith("_entry")).map((c) => [c.command, c.args]), [
      ["add_address_book_entry", { address: "444555666", name: "Home Server" }],
      ["remove_address_book_entry", { id: "e-2" }],
    ]);
    assert.deepEqual(env.state.book.map((e) => e.name).sort(), ["Home Server", "Lab Mac", "Office PC"]);
    await context.close();
  });

  it("an edit whose removal fails leaves the book as it was, with no duplicate", async () => {
    const { page, context } = await open("/address-book");
    const remove = env.state.answers.remove_address_book_entry;
    env.state.answers.remove_address_book_entry = (args, s) => {
      if (args.id === "e-1") throw "Database error: database is locked";
      return remove(args, s);
    };
    await page.locator(".qx-contact-card", { hasText: "Office PC" }).getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit Computer" });
    await dialog.getByLabel("Display name").fill("Office");
    await dialog.getByRole("button", { name: "Save" }).click();
    assert.equal(await toastText(page, "Failed"), "Failed\nDatabase error: database is locked");
    assert.deepEqual(env.state.book.map((e) => e.id), ["e-1", "e-2", "e-3"]);
    // The typed text stays, so the user can try again.
    assert.equal(await dialog.getByLabel("Display name").inputValue(), "Office");
    await context.close();
  });

  it("deletes without asking; a failed connect stays, a good one goes to the session", async () => {
    const { page, context } = await open("/address-book");
    await page.locator(".qx-contact-card", { hasText: "Lab Mac" }).getByRole("button", { name: "Delete" }).click();
    assert.equal(await toastText(page, "Removed"), "Removed\nLab Mac");
    await page.locator(".qx-contact-card", { hasText: "Lab Mac" }).waitFor({ state: "detached" });
    env.state.failures.connect_to_device = "Peer not found";
    await page.locator(".qx-contact-card", { hasText: "Office PC" }).getByRole("button", { name: "Connect" }).click();
    assert.equal(await toastText(page, "Connection failed"), "Connection failed\nPeer not found");
    assert.equal(new URL(page.url()).pathname, "/address-book");
    delete env.state.failures.connect_to_device;
    await page.locator(".qx-contact-card", { hasText: "Office PC" }).getByRole("button", { name: "Connect" }).click();
    await page.waitForURL(/\/connect$/);
    assert.deepEqual(calls("connect_to_device").map((c) => c.args), [{ address: "111222333" }, { address: "111222333" }]);
    await context.close();
  });

  it("a failed load shows the error with a retry that loads again", async () => {
    populate(env.state);
    env.state.failures.list_address_book = "Database error: no such table";
    const { page, context } = await openPage(env, { path: "/address-book" });
    await page.locator(".error-state-message", { hasText: "Database error: no such table" }).waitFor();
    delete env.state.failures.list_address_book;
    await page.getByRole("button", { name: "Try Again" }).click();
    await page.locator(".qx-contact-card").first().waitFor();
    await context.close();
  });
});

describe("devices", () => {
  it("shows this computer and the saved ones, connects and removes", async () => {
    const { page, context } = await open("/devices");
    await page.locator(".qx-device-card").first().waitFor();
    const cards = page.locator(".qx-device-card");
    assert.deepEqual(await cards.locator(".qx-contact-name").allInnerTexts(), ["Workstation", "Lab Mac", "Office PC", "home server"]);
    const local = cards.first();
    assert.match(await local.innerText(), /This device[\s\S]*online[\s\S]*OS\s+linux\s+Version\s+0\.2\.0\s+Device ID\s+123456789\s+Last Online\s+Never/i);
    assert.equal(await local.getByRole("button", { name: "Rename" }).count(), 0);
    const office = cards.filter({ hasText: "Office PC" });
    assert.match(await office.innerText(), /Remote device[\s\S]*unknown[\s\S]*OS\s+Remote\s+Version\s+—/i);
    assert.equal(await office.getByRole("button", { name: "Rename" }).isDisabled(), true);

    await local.getByRole("button", { name: "Connect" }).click();
    assert.equal(await toastText(page, "Local device"), "Local device\nThis is your current machine");
    assert.equal(calls("connect_to_device").length, 0);

    await page.getByRole("searchbox").fill("7778");
    assert.deepEqual(await cards.locator(".qx-contact-name").allInnerTexts(), ["Lab Mac"]);
    await page.getByRole("searchbox").fill("");
    await office.getByRole("button", { name: "Delete" }).click();
    assert.equal(await toastText(page, "Removed"), "Removed\nOffice PC");
    await office.waitFor({ state: "detached" });
    assert.deepEqual(calls("remove_address_book_entry").map((c) => c.args), [{ id: "e-1" }]);
    await context.close();
  });

  it("a busy device shows its status on a neutral badge", async () => {
    env.state.device = { ...env.state.device, status: "busy" };
    const { page, context } = await open("/devices");
    const badge = page.locator(".qx-device-card").first().locator(".badge");
    assert.equal(await badge.textContent(), "busy");
    assert.equal(await badge.getAttribute("class"), "badge badge-neutral");
    await context.close();
  });
});
