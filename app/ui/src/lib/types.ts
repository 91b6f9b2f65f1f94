// Shapes of the native side's answers, as the page reads them.

export interface Device {
  id: string;
  address: string;
  name: string;
  platform: string;
  hostname: string;
  owner_id: string | null;
  status: string;
  unattended_enabled: boolean;
  last_seen: string | null;
  registered_at: string;
  mac_address: string | null;
  public_key_fingerprint: string | null;
}

export interface AppInfo {
  name: string;
  version: string;
  build_date: string;
  lifecycle_state: string;
}

export interface ConnectionQuality {
  latency_ms: number;
  fps: number | null;
  bitrate_kbps: number;
  packet_loss_pct: number | null;
  score: number;
  resolution_width: number;
  resolution_height: number;
}

export interface ConnectionInfo {
  id: string;
  session_id: string | null;
  peer_device_id: string;
  peer_name: string;
  is_host: boolean;
  quality: ConnectionQuality;
  encrypted: boolean;
  local_address: string | null;
  remote_address: string | null;
  transport: string;
  reconnect_attempts: number;
}

export type SignalingState = "Disconnected" | "Connecting" | "Connected" | "Failed";

export interface NetworkStatus {
  signaling_state: SignalingState;
  signaling_url: string;
  registered: boolean;
  local_address: string;
  app_version: string;
  protocol_version: number;
  uses_localhost_signaling: boolean;
  lan_online: boolean;
  local_ip: string;
}

export interface NearbyDevice {
  name: string;
  address: string;
  ip: string;
  status: string;
}

export interface PendingRequest {
  session_id: string;
  peer_name: string;
  peer_address: string;
  expires_in_secs: number;
}

export interface SessionLogLine {
  timestamp: string;
  message: string;
}

export interface NetworkAddresses {
  local_ip: string;
  public_ip: string | null;
}

/** The whole configuration; screens change keys in a copy and send it all back. */
export interface AppConfig {
  general: Record<string, unknown> & { setup_complete?: boolean; theme?: string; language?: string };
  network: Record<string, unknown>;
  security: Record<string, unknown>;
  display: Record<string, unknown>;
  audio: Record<string, unknown>;
  notifications: Record<string, unknown>;
  updates: Record<string, unknown>;
}

export interface AddressBookEntry {
  id: string;
  address: string;
  name: string;
  notes: string | null;
  group: string | null;
  is_favorite: boolean;
  last_connected: string | null;
}

export interface HistoryRow {
  id: string;
  remote_address: string;
  remote_name: string;
  was_host: boolean;
  started_at: string;
  ended_at: string | null;
  duration_secs: number;
}

export interface Invitation {
  id: string;
  otp: string;
  expires_at: string;
}

export interface Session {
  id: string;
  status: string;
}

export interface ChatMessage {
  id: string;
  session_id: string;
  sender_id: string;
  sender_name: string;
  content: string;
  sent_at: string;
  read: boolean;
}

export interface AuditEvent {
  timestamp: string;
  category: string;
  action: string;
  subject?: string | null;
}
