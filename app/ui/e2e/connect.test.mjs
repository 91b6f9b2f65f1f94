import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, secretFields, shot, useBrowser } from "./harness.mjs";
import { HOSTILE, recorder, viewer } from "./main-road.mjs";

const env = useBrowser();
const { calls, waitForCall } = recorder(env);

describe("connect panel", () => {
  it("loading, then empty; not registered disables every connect control", async () => {
    env.state.held = ["get_nearby_devices"];
    Object.assign(env.state.networkStatus, { signaling_state: "Disconnected", registered: false, lan_online: false });
    const { page, context } = await openPage(env, { path: "/connect" });
    await page.locator(".lan-connect-empty", { hasText: "Discovering devices on your network..." }).waitFor();
    await shot(page, "connect-loading-en");
    env.state.held = [];
    await page.locator(".lan-connect-empty", { hasText: "No nearby devices found" }).waitFor();
    await page.locator(".lan-signaling-warning", { hasText: "not registered" }).waitFor();
    await page.getByLabel("123456789").fill("12 34-56 78 9 123");
    assert.equal(await page.getByLabel("123456789").inputValue(), "123456789");
    assert.equal(await page.locator(".lan-remote button").isDisabled(), true);
    await shot(page, "connect-empty-en");
    await context.close();
  });

  it("shows the list failure in the error line", async () => {
    env.state.failures.get_nearby_devices = "Network error: discovery socket closed";
    const { page, context } = await openPage(env, { path: "/connect" });
    await page.locator(".lan-connect-error", { hasText: "Network error: discovery socket closed" }).waitFor();
    await shot(page, "connect-error-en");
    await context.close();
  });

  it("full: a nearby card opens the dialog and a password connect lands on the session view", async () => {
    env.state.nearby = [
      { name: HOSTILE, address: "246813579", ip: "10.0.0.7", status: "online" },
      { name: "Printer room", address: "", ip: "10.0.0.9", status: "busy" },
    ];
    env.state.connectTo = viewer;
    const { page, context, errors } = await openPage(env, { path: "/connect" });
    await page.locator(".lan-device-card").nth(1).waitFor();
    assert.deepEqual(await page.locator(".lan-device-name").allTextContents(), [HOSTILE, "Printer room"]);
    assert.deepEqual(await page.locator(".lan-device-status").allTextContents(), ["Online", "busy"]);
    await shot(page, "connect-full-en");
    await page.locator(".lan-device-card").nth(1).click();
    await page.locator(".lan-auth-target", { hasText: "Printer room · 10.0.0.9" }).waitFor();
    await page.getByLabel("Password", { exact: true }).fill("hunter22");
    assert.deepEqual(await secretFields(page), ["connect-password off"]);
    await page.locator(".lan-auth-tab", { hasText: "One-Time Password" }).click();
    await page.getByLabel("One-Time Password", { exact: true }).fill("");
    assert.deepEqual(await secretFields(page), ["connect-otp off"]);
    await page.locator(".lan-auth-tab", { hasText: "Password" }).first().click();
    assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), "hunter22");
    await shot(page, "connect-dialog-en");
    await page.locator(".modal-footer").getByRole("button", { name: "Connect" }).click();
    await page.locator(".session-toolbar").waitFor();
    assert.deepEqual(calls("connect_to_device").at(-1).args, { address: "10.0.0.9", password: "hunter22" });
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a failed attempt closes the dialog and leaves its text; the IP probe reports no device", async () => {
    env.state.failures.connect_to_device = "Authentication failed";
    const { page, context } = await openPage(env, { path: "/connect", storage: { "corvane-language": "sq" } });
    await page.getByLabel("192.168.1.100").fill("10.1.1.1");
    await page.getByLabel("192.168.1.100").press("Enter");
    await page.locator(".lan-connect-error", { hasText: "Nuk u gjet" }).waitFor();
    await page.getByLabel("123456789").fill("987654321");
    await page.getByLabel("123456789").press("Enter");
    await page.locator(".modal-footer .btn-primary").click();
    await page.locator(".lan-connect-error", { hasText: "Authentication failed" }).waitFor();
    await page.locator(".modal").waitFor({ state: "detached" });
    assert.deepEqual(calls("connect_to_device").at(-1).args, { address: "987654321" });
    await shot(page, "connect-error-sq");
    await context.close();
  });
});

// What the host answers a wrong secret, as the native side passes it on.
const REFUSED = "Authentication error: Wrong password or the connection was not approved";

describe("connect panel: a secret typed again after a refusal", () => {
  /** A host that lets in only `right`; the server's call record is what it was sent. */
  const hostTaking = (right) => {
    env.state.answers = {
      connect_to_device: (args, state) => {
        if (args.password !== right) throw REFUSED;
        state.connection = { ...viewer };
        return "SES-2f6d8c1a-7b3e-4e59-a0c2-9d4b1e7f3a65";
      },
    };
  };
  const sent = () => calls("connect_to_device").map((c) => c.args);

  const WAYS = [
    {
      way: "by ID",
      address: "246813579",
      prepare: async (page) => page.getByLabel("123456789").fill("246813579"),
      open: async (page) => page.locator(".lan-remote button").click(),
    },
    {
      way: "by IP",
      address: "10.0.0.7",
      prepare: async (page) => {
        env.state.probe = { name: "Lab PC", address: "", ip: "10.0.0.7", status: "online" };
        await page.getByLabel("192.168.1.100").fill("10.0.0.7");
      },
      open: async (page) => page.locator(".lan-manual button").click(),
    },
  ];
  const FIELDS = [
    { tab: "Password", field: "connect-password", wrong: "hunter2", right: "correct horse" },
    { tab: "One-Time Password", field: "connect-otp", wrong: "111111", right: "482913" },
  ];

  const focused = (page, id) => page.waitForFunction((id) => document.activeElement?.id === id, id);
  /** Opens the dialog and waits until the field it shows has taken the focus, as a user would. */
  const openDialog = async (page, way, field) => {
    await way.open(page);
    await page.locator(".lan-auth-target").waitFor();
    await focused(page, field);
  };
  const chooseTab = (page, name) => page.locator(".lan-auth-tabs").getByRole("button", { name, exact: true }).click();
  const connect = (page) => page.locator(".modal-footer").getByRole("button", { name: "Connect" }).click();
  const refused = async (page, count) => {
    await waitForCall("connect_to_device", count);
    await page.locator(".lan-connect-error", { hasText: REFUSED }).waitFor();
    await page.locator(".modal").waitFor({ state: "detached" });
  };

  for (const way of WAYS) {
    for (const { tab, field, wrong, right } of FIELDS) {
      it(`${way.way}, ${tab}: Connect alone resends the kept text, and what is typed replaces it`, async () => {
        hostTaking(right);
        const { page, context, errors } = await openPage(env, { path: "/connect" });
        await way.prepare(page);
        await openDialog(page, way, "connect-password");
        if (field !== "connect-password") {
          await chooseTab(page, tab);
          await focused(page, field);
        }
        await page.keyboard.type(wrong);
        await connect(page);
        await refused(page, 1);

        await openDialog(page, way, field);
        await connect(page);
        await refused(page, 2);

        await openDialog(page, way, field);
        await page.keyboard.type(right);
        await connect(page);
        await waitForCall("connect_to_device", 3);
        const { address } = way;
        assert.deepEqual(sent(), [
          { address, password: wrong },
          { address, password: wrong },
          { address, password: right },
        ]);
        await page.locator(".session-toolbar").waitFor();
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }

  it("a tab chosen in the reopened dialog has its kept text replaced by what is typed", async () => {
    hostTaking("correct horse");
    const [way] = WAYS;
    const { page, context } = await openPage(env, { path: "/connect" });
    await way.prepare(page);
    await openDialog(page, way, "connect-password");
    await page.keyboard.type("hunter2");
    await chooseTab(page, "One-Time Password");
    await focused(page, "connect-otp");
    await page.keyboard.type("111111");
    await connect(page);
    await refused(page, 1);

    await openDialog(page, way, "connect-otp");
    await chooseTab(page, "Password");
    await focused(page, "connect-password");
    await page.keyboard.type("correct horse");
    await connect(page);
    await waitForCall("connect_to_device", 2);
    assert.deepEqual(sent(), [
      { address: way.address, password: "111111" },
      { address: way.address, password: "correct horse" },
    ]);
    await page.locator(".session-toolbar").waitFor();
    await context.close();
  });
});
