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
  // How the last session ended; null while one is under way or when the native side gave no reason.
  last_session_end?: SessionEnd | null;
}

export interface SessionEnd {
  session_id: string;
  reason: "lost" | "remote" | "user";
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

/** The configuration's sections, key for key as the native side writes them. */
export interface GeneralConfig {
  theme: string;
  language: string;
  auto_launch: boolean;
  minimize_to_tray: boolean;
  show_notifications: boolean;
  crash_reporting: boolean;
  record_sessions: boolean;
  setup_complete: boolean;
}

export interface TurnServerConfig {
  url: string;
  username: string;
  credential: string;
}

export interface NetworkConfig {
  signaling_url: string;
  stun_servers: string[];
  turn_servers: TurnServerConfig[];
  bandwidth_limit_kbps: number;
  auto_reconnect: boolean;
  reconnect_interval_secs: number;
  max_reconnect_attempts: number;
  connection_timeout_secs: number;
  wake_on_lan: boolean;
  signaling_cert_sha256: string | null;
}

export interface SecurityConfig {
  unattended_access: boolean;
  /** "set" once a connection password exists; the hash itself never reaches the page. */
  unattended_password_hash: string | null;
  require_password: boolean;
  enable_otp: boolean;
  otp_validity_secs: number;
  default_permissions: number;
  approval_timeout_secs: number;
  e2e_encryption: boolean;
  tls_enabled: boolean;
}

export interface DisplayConfig {
  target_fps: number;
  quality_preset: string;
  adaptive_bitrate: boolean;
  compression: string;
  image_quality: number;
  capture_cursor: boolean;
  monitor_index: number;
  hardware_encoding: boolean;
}

export interface AudioConfig {
  enabled: boolean;
  sample_rate: number;
  bitrate_kbps: number;
  codec: string;
}

export interface NotificationConfig {
  connection_requests: boolean;
  connections: boolean;
  disconnections: boolean;
  transfers: boolean;
  chat_messages: boolean;
  sound_enabled: boolean;
}

export interface UpdateConfig {
  auto_check: boolean;
  check_interval_hours: number;
  update_url: string;
  auto_download: boolean;
  auto_install: boolean;
  installed_version: string;
}

/** The whole configuration; screens change keys in a copy and send it all back. */
export interface AppConfig {
  general: GeneralConfig;
  network: NetworkConfig;
  security: SecurityConfig;
  display: DisplayConfig;
  audio: AudioConfig;
  notifications: NotificationConfig;
  updates: UpdateConfig;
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
