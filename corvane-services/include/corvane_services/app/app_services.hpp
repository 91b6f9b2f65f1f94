// AppServices: everything the native side holds, built once per process by
// app::initialize. Every command and the shell reach the system only through these fields;
// each service exists once and is shared by the holders that need it.
#pragma once

#include <memory>

#include "corvane_common/audit.hpp"
#include "corvane_common/config.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_services {
namespace lifecycle { class Lifecycle; }
namespace events { class EventBus; }
namespace managers::device { class DeviceManager; }
namespace managers::session { class SessionManager; }
namespace managers::connection { class ConnectionManager; }
namespace managers::network { class NetworkManager; }
namespace managers::lan_session { class LanSessionManager; }
namespace services::device { class DeviceService; }
namespace services::session { class SessionService; }
namespace services::connection { class ConnectionService; }
namespace services::auth { class AuthService; }
namespace services::settings { class SettingsService; }
namespace services::address_book { class AddressBookService; }
namespace services::history { class HistoryService; }
namespace services::capture { class CaptureService; }
namespace services::input { class InputService; }
namespace services::clipboard { class ClipboardService; }
namespace services::chat { class ChatService; }
namespace services::update { class UpdateService; }
namespace services::transfer { class TransferQueue; }
}  // namespace corvane_services

namespace corvane_services::app {

class NativeThreads;

struct AppServices {
  // The network and audit threads with their runtimes, which start-up began. First, so
  // that it goes last: every service below may hold an executor of its runtimes.
  std::shared_ptr<NativeThreads> threads;
  // The configuration as loaded at start-up, never refreshed; the live one is in settings.
  corvane_common::config::AppConfig config;
  corvane_db::DbPool db;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<managers::device::DeviceManager> devices;
  std::shared_ptr<managers::session::SessionManager> sessions;
  std::shared_ptr<managers::connection::ConnectionManager> connection;
  std::shared_ptr<managers::network::NetworkManager> network;
  std::shared_ptr<managers::lan_session::LanSessionManager> lan_sessions;
  std::shared_ptr<services::device::DeviceService> device_service;
  std::shared_ptr<services::session::SessionService> session_service;
  std::shared_ptr<services::connection::ConnectionService> connection_service;
  std::shared_ptr<services::auth::AuthService> auth;
  std::shared_ptr<services::settings::SettingsService> settings;
  std::shared_ptr<services::address_book::AddressBookService> address_book;
  std::shared_ptr<services::history::HistoryService> history;
  std::shared_ptr<services::capture::CaptureService> capture;
  std::shared_ptr<services::input::InputService> input;
  std::shared_ptr<services::clipboard::ClipboardService> clipboard;
  std::shared_ptr<services::chat::ChatService> chat;
  std::shared_ptr<services::update::UpdateService> update;
  std::shared_ptr<services::transfer::TransferQueue> transfers;
  corvane_common::audit::AuditLog audit;

  // Takes the native side down in order: the lifecycle to Stopping, the network manager
  // and the LAN sessions, then the network thread and its runtime, the audit thread, the
  // connection record and the current session, and the database pool; the lifecycle ends
  // Stopped. Afterwards no thread or task of these runs and nothing starts again. Blocks; a
  // later call only empties the connection record and ends the session again. Call it from
  // a thread outside the network and audit runtimes.
  void shutdown() const;
};

}  // namespace corvane_services::app
