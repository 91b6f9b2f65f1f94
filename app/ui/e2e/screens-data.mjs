// Answers for the address book, history, chat, logs and security screens' commands, kept in
// the mock's state so that adds and removes show in the next listing.
export function populate(state) {
  state.book = [
    { id: "e-1", device_id: null, address: "111222333", name: "Office PC", notes: "Rack 4, second shelf", group: "Work", is_favorite: true, last_connected: null, created_at: "2026-07-01T08:00:00Z" },
    { id: "e-2", device_id: null, address: "444555666", name: "home server", notes: null, group: null, is_favorite: false, last_connected: null, created_at: "2026-07-02T08:00:00Z" },
    { id: "e-3", device_id: null, address: "777888999", name: "Lab Mac", notes: null, group: "Lab", is_favorite: false, last_connected: "2026-07-10T16:45:00Z", created_at: "2026-07-03T08:00:00Z" },
  ];
  state.history = [
    { id: "h-1", remote_address: "111222333", remote_name: "Office PC", was_host: false, started_at: "2026-07-11T09:30:00Z", ended_at: null, duration_secs: 420, end_reason: "", avg_quality_score: 90 },
    { id: "h-2", remote_address: "444555666", remote_name: 'Reception "front"', was_host: true, started_at: "2026-07-10T14:00:00Z", ended_at: "2026-07-10T15:02:05Z", duration_secs: 3725, end_reason: "closed", avg_quality_score: 80 },
    { id: "h-3", remote_address: "777888999", remote_name: "=cmd|calc", was_host: false, started_at: "2026-07-09T08:00:00Z", ended_at: "2026-07-09T08:00:45Z", duration_secs: 45, end_reason: "closed", avg_quality_score: 70 },
  ];
  state.sessionLines = [
    { timestamp: "2026-07-11T10:00:00.5Z", message: "Viewer 111222333 joined" },
    { timestamp: "2026-07-11T10:00:00Z", message: "Session SES-1 started" },
  ];
  state.audit = [
    { timestamp: "2026-07-11T10:00:00.123456789Z", category: "Security", action: "Connection password changed", subject: null, details: null },
    { timestamp: "2026-07-11T09:59:59Z", category: "Authentication", action: "Password accepted", subject: "111222333", details: null },
    { timestamp: "2026-07-11T10:00:00Z", category: "System", action: "Settings saved", subject: "", details: null },
  ];
  state.chat = [
    { id: "m-1", session_id: "SES-1", sender_id: "peer", sender_name: "Office PC", content: "Hello, can you see my screen?", sent_at: "2026-07-11T10:01:00Z", read: true },
    { id: "m-2", session_id: "SES-1", sender_id: "me", sender_name: "Workstation", content: "Yes, all clear.", sent_at: "2026-07-11T10:01:30Z", read: true },
  ];
  let next = 0;
  state.answers = {
    list_address_book: (_, s) => [...s.book].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
    add_address_book_entry: (args, s) => {
      const entry = { id: `new-${++next}`, device_id: null, address: args.address, name: args.name, notes: null, group: null, is_favorite: false, last_connected: null, created_at: "2026-07-11T12:00:00Z" };
      s.book.push(entry);
      return entry;
    },
    remove_address_book_entry: (args, s) => {
      s.book = s.book.filter((entry) => entry.id !== args.id);
      return null;
    },
    list_connection_history: (args, s) => s.history.slice(0, args.limit),
    get_session_logs: (_, s) => s.sessionLines,
    export_audit_logs: (_, s) => JSON.stringify(s.audit, null, 2),
    get_active_session: (_, s) => s.session ?? null,
    get_chat_messages: (_, s) => s.chat,
    send_chat_message: (args, s) => {
      const message = { id: `m-${s.chat.length + 1}`, session_id: args.sessionId, sender_id: "me", sender_name: "Workstation", content: args.content, sent_at: "2026-07-11T10:02:00Z", read: false };
      s.chat.push(message);
      return message;
    },
  };
  Object.assign(state.config, {
    general: { ...state.config.general, auto_launch: false, minimize_to_tray: true },
    network: { signaling_url: "wss://signal.example:8443/ws", auto_reconnect: true, wake_on_lan: false, stun_servers: ["stun:stun.example:3478"] },
    security: { unattended_password_hash: null, require_password: true, unattended_access: false, approval_timeout_secs: 30, enable_otp: true },
    display: { quality_preset: "high", target_fps: 30, image_quality: 85, adaptive_bitrate: true, monitor_index: 0 },
    audio: { enabled: false },
    notifications: { sound: true },
    updates: { auto_check: true, auto_download: false, auto_install: false },
  });
  return state;
}

/** The screens' browser tests' shared steps, bound to one file's browser and server. */
export function helpers(env, { openPage, ready, readFile }) {
  const calls = (command) => env.state.calls.filter((c) => c.command === command);
  const toast = (page, title) => page.locator(".toast", { has: page.locator(".toast-title", { hasText: title }) });
  const toastText = (page, title) => toast(page, title).first().innerText();
  async function open(path, options = {}) {
    populate(env.state);
    const opened = await openPage(env, { path, ...options });
    await ready(opened.page);
    return opened;
  }
  async function downloaded(page, click) {
    const [download] = await Promise.all([page.waitForEvent("download"), click()]);
    return { name: download.suggestedFilename(), text: await readFile(await download.path(), "utf8") };
  }
  // The visible track takes the click, as it does for a user.
  const flip = (page, name) => page.getByRole("switch", { name }).locator("xpath=..").click();
  // Every close in one go: a toast that leaves on its own, or one already leaving, would
  // otherwise shift the others' places between one click and the next.
  async function dismissToasts(page) {
    await page.locator(".toast-close").evaluateAll((buttons) => buttons.forEach((button) => button.click()));
    await page.waitForFunction(() => !document.querySelector(".toast"));
  }
  return { calls, toast, toastText, open, downloaded, flip, dismissToasts };
}
