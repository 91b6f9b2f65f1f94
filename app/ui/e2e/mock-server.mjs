// A static server for the built page plus a stand-in for the native command bridge, on one
// loopback origin. Each command answers from `state`, which a test changes between steps.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

export function defaultState() {
  const device = {
    id: "5d0c1f7e-2b7a-4c8e-9a51-3f1e2d4c6b80",
    address: "123456789",
    name: "Workstation",
    platform: "linux",
    hostname: "workstation",
    owner_id: null,
    status: "online",
    unattended_enabled: false,
    last_seen: null,
    registered_at: "2026-07-01T09:30:00Z",
    mac_address: null,
    public_key_fingerprint: null,
  };
  return {
    device,
    config: {
      general: { setup_complete: true, theme: "system", language: "en", show_notifications: true },
      network: {}, security: { unattended_password_hash: null }, display: {}, audio: {}, notifications: {}, updates: {},
    },
    connection: null,
    signalingState: "Connected",
    networkStatus: {
      signaling_state: "Connected",
      signaling_url: "wss://signal.example:8443/ws",
      registered: true,
      local_address: device.address,
      app_version: "0.2.0",
      protocol_version: 1,
      uses_localhost_signaling: false,
      lan_online: true,
      local_ip: "127.0.0.1",
      last_session_end: null,
    },
    appInfo: { name: "Corvane", version: "0.2.0", build_date: "2026-07-11", lifecycle_state: "Running" },
    addressBook: [],
    history: [],
    nearby: [],
    probe: null,
    pending: null,
    // The connection that a successful connect_to_device leaves behind, when a test sets one.
    connectTo: null,
    // Command name -> failure text; a command listed here answers 500 with that text.
    failures: {},
    // Commands whose answers wait until the test takes them off this list (loading states).
    held: [],
    // Every command call, in order, as {command, args}.
    calls: [],
  };
}

const quality = {
  latency_ms: 0, fps: 0, bitrate_kbps: 0, packet_loss_pct: 0, score: 0, resolution_width: 0, resolution_height: 0,
};

/** The command table the page calls, answering from state. */
export function answer(state, command, args) {
  // A test's own answer for one command: a function of (args, state), which may throw.
  if (state.answers && command in state.answers) return state.answers[command](args, state);
  switch (command) {
    case "get_local_device": return state.device;
    case "get_app_info": return state.appInfo;
    case "get_config": return state.config;
    case "update_config": state.config = args.config; return null;
    case "list_address_book": return state.addressBook;
    case "add_address_book_entry": return { id: "0f5b3a8e-8a51-4d3c-8c3e-6e2b1f0a9d77", address: args.address, name: args.name };
    case "remove_address_book_entry": return null;
    case "list_connection_history": return state.history.slice(0, args.limit);
    case "get_nearby_devices": return state.nearby;
    case "probe_lan_device": return state.probe;
    case "connect_to_device":
      if (state.connectTo) state.connection = state.connectTo;
      return "SES-2f6d8c1a-7b3e-4e59-a0c2-9d4b1e7f3a65";
    case "get_pending_connection_request": return state.pending;
    case "respond_connection_request": state.pending = null; return null;
    case "disconnect_session": state.connection = null; return null;
    case "get_connection_state": return state.connection;
    case "create_invitation": return { otp: "482913" };
    case "get_active_session": return null;
    case "send_chat_message": return { id: "c1", content: args.content };
    case "get_chat_messages": return [];
    case "check_for_updates": return null;
    case "get_connection_quality": return quality;
    case "get_network_addresses": return { local_ip: "127.0.0.1", public_ip: null };
    case "get_network_status": return state.networkStatus;
    case "get_signaling_state": return state.signalingState;
    case "set_connection_password": return null;
    case "set_device_name": state.device = { ...state.device, name: args.name }; return null;
    case "logout_user": return null;
    case "start_screen_capture": return null;
    case "send_mouse_move": case "send_mouse_button": case "send_key_event": return null;
    case "send_ctrl_alt_del": throw "Ctrl+Alt+Del is not supported";
    case "get_session_logs": return [];
    case "export_audit_logs": return state.auditText ?? "[]";
    case "get_capture_frame":
      if (!state.frame) throw "No frame available";
      return state.frame;
    case "notification_is_permission_granted": return false;
    case "notification_send": return null;
    case "window_unminimize": case "window_show": case "window_set_focus": return null;
    case "window_close": state.closed = true; return null;
    default: throw `command ${command} not found`;
  }
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

/** Starts on 127.0.0.1 at a free port; `dist` may be null for a bridge-only server. */
export async function startServer({ dist = null, state = defaultState() } = {}) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/__ipc/")) {
      const command = decodeURIComponent(url.pathname.slice("/__ipc/".length));
      let args;
      try {
        args = JSON.parse((await readBody(request)) || "{}");
      } catch (failure) {
        response.writeHead(400, { "Content-Type": "text/plain" }).end(String(failure));
        return;
      }
      state.calls.push({ command, args });
      try {
        if (request.method !== "POST") throw "method not allowed";
        while (state.held?.includes(command)) await new Promise((resolve) => setTimeout(resolve, 20));
        if (command in state.failures) throw state.failures[command];
        const value = answer(state, command, args);
        if (Buffer.isBuffer(value)) {
          response.writeHead(200, { "Content-Type": "application/octet-stream" }).end(value);
        } else {
          response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(value ?? null));
        }
      } catch (failure) {
        response.writeHead(500, { "Content-Type": "text/plain; charset=utf-8" }).end(String(failure));
      }
      return;
    }
    if (!dist) {
      response.writeHead(404).end();
      return;
    }
    // Like the shell's asset table: a path it does not hold is answered with the page.
    const path = normalize(url.pathname).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    state,
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
