// One wrapper per native command the page uses, each with its fixed argument object.
import { invoke, invokeBytes } from "./bridge";
import type {
  AddressBookEntry, AppConfig, AppInfo, AuditEvent, ChatMessage, ConnectionInfo, ConnectionQuality,
  Device, HistoryRow, Invitation, NearbyDevice, NetworkAddresses, NetworkStatus, PendingRequest,
  Session, SessionLogLine, SignalingState,
} from "./types";

export const getLocalDevice = () => invoke<Device>("get_local_device");
export const getAppInfo = () => invoke<AppInfo>("get_app_info");
export const getConfig = () => invoke<AppConfig>("get_config");
export const updateConfig = (config: AppConfig) => invoke<null>("update_config", { config });

export const listAddressBook = () => invoke<AddressBookEntry[]>("list_address_book");
export const addAddressBookEntry = (address: string, name: string) =>
  invoke<AddressBookEntry>("add_address_book_entry", { address, name });
export const removeAddressBookEntry = (id: string) => invoke<null>("remove_address_book_entry", { id });
export const listConnectionHistory = (limit = 50) => invoke<HistoryRow[]>("list_connection_history", { limit });

export const getNearbyDevices = () => invoke<NearbyDevice[]>("get_nearby_devices");
export const probeLanDevice = (ip: string) => invoke<NearbyDevice | null>("probe_lan_device", { ip });

export const connectToDevice = (address: string, password?: string) =>
  invoke<string>("connect_to_device", { address, password });
export const getPendingConnectionRequest = () => invoke<PendingRequest | null>("get_pending_connection_request");
export const respondConnectionRequest = (sessionId: string, accept: boolean) =>
  invoke<null>("respond_connection_request", { sessionId, accept });
export const disconnectSession = () => invoke<null>("disconnect_session");
export const getConnectionState = () => invoke<ConnectionInfo | null>("get_connection_state");

export const createInvitation = () => invoke<Invitation>("create_invitation");
export const getActiveSession = () => invoke<Session | null>("get_active_session");
export const sendChatMessage = (sessionId: string, content: string) =>
  invoke<ChatMessage>("send_chat_message", { sessionId, content });
export const getChatMessages = (sessionId: string) => invoke<ChatMessage[]>("get_chat_messages", { sessionId });

export const checkForUpdates = () => invoke<string | null>("check_for_updates");
export const getConnectionQuality = () => invoke<ConnectionQuality>("get_connection_quality");
export const getNetworkAddresses = () => invoke<NetworkAddresses>("get_network_addresses");
export const getNetworkStatus = () => invoke<NetworkStatus>("get_network_status");
export const getSignalingState = () => invoke<SignalingState>("get_signaling_state");

export const setConnectionPassword = (password: string) => invoke<null>("set_connection_password", { password });
export const setDeviceName = (name: string) => invoke<null>("set_device_name", { name });
export const logoutUser = () => invoke<null>("logout_user");

export const startScreenCapture = () => invoke<null>("start_screen_capture");
export const getCaptureFrame = () => invokeBytes("get_capture_frame");
export const sendMouseMove = (x: number, y: number) => invoke<null>("send_mouse_move", { x, y });
export const sendMouseButton = (button: number, pressed: boolean) =>
  invoke<null>("send_mouse_button", { button, pressed });
export const sendKeyEvent = (code: string, keyCode: number, pressed: boolean) =>
  invoke<null>("send_key_event", { code, keyCode, pressed });
export const sendCtrlAltDel = () => invoke<null>("send_ctrl_alt_del");

export const getSessionLogs = () => invoke<SessionLogLine[]>("get_session_logs");
export async function exportAuditLogs(): Promise<AuditEvent[]> {
  const text = await invoke<string>("export_audit_logs");
  const parsed: unknown = JSON.parse(text);
  return Array.isArray(parsed) ? (parsed as AuditEvent[]) : [];
}
