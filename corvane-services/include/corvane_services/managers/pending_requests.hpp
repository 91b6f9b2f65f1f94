// The incoming connection requests that wait for the local user's answer, from the
// internet and from the LAN, and the texts a requester supplies for them.
//
// Thread-safe: the store keeps its entries behind one mutex, held for the length of a
// call and never across anything that waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_common/ids.hpp"
#include "corvane_core/peer_text.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"

namespace corvane_services::managers::network {

using corvane_common::ids::DeviceId;
using corvane_common::ids::SessionId;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Longest requester name or address kept, in bytes.
inline constexpr std::size_t kMaxPeerText = 128;
// The name of a LAN requester that sent none, as a nearby device without one is shown.
inline constexpr std::string_view kUnnamedLanPeer = corvane_network::discovery::service::kUnnamedDevice;

// A requester's text as it may be shown, logged and audited (the one cleaner of peer
// texts), cut to kMaxPeerText.
inline std::string peer_text(std::string_view raw) { return corvane_core::peer_text(raw, kMaxPeerText); }
// True when the raw text shows nothing, so that the name counts as absent.
using corvane_core::is_blank;

// An audit entry written later than what it tells of: a request's entry that the trail
// held back when the request came (it limits what peers who have proved nothing cause), or
// an unattended acceptance, which goes with the session it opens. Written once the request
// comes to something, a decision of the user or a viewer that arrives.
struct TrailEntry {
  std::string action;
  std::string subject;
};

struct PendingConnectionRequest {
  std::string session_id;  // "SES-" + UUID; also its key in the store
  std::string peer_name;
  std::string peer_address;
  std::chrono::steady_clock::time_point created_at{};  // stamped by the store
  std::chrono::seconds timeout{0};
  DeviceId peer_device_id;
  std::uint64_t lan_peer_id = 0;  // the waiting LAN peer's connection; 0 for internet
  std::uint32_t permissions = 0;
  bool via_lan = false;
  std::optional<TrailEntry> held_back;  // its own entry, when the trail held it back
};

// What the user interface shows of the oldest live request.
struct PendingRequestView {
  std::string session_id;
  std::string peer_name;
  std::string peer_address;
  std::uint32_t expires_in_secs = 0;
};

struct PendingLimits {
  // Requests held at once; remote parties file them, so they are bounded.
  std::size_t max_requests = 32;
  // Requests held at once for one requester (a LAN connection; on the internet the device
  // the request names), so that one cannot take every place: a few, for a viewer that
  // asks again before its first request is answered.
  std::size_t max_per_requester = 3;
  // An expired request is normally taken by its expiry task, which answers the requester;
  // one still there this long after its window is dropped.
  std::chrono::steady_clock::duration prune_after_expiry = std::chrono::seconds(10);
};

enum class InsertOutcome : std::uint8_t {
  Stored,
  Duplicate,      // the same session id, or a LAN request from the same address, is pending
  RequesterFull,  // the requester has max_per_requester requests pending
  Full,
};

class PendingRequests {
public:
  explicit PendingRequests(PendingLimits limits = {}, MonotonicClock clock = std::chrono::steady_clock::now);
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // Stamps created_at with now and stores the request under its session id.
  InsertOutcome insert(PendingConnectionRequest request);
  std::optional<PendingConnectionRequest> remove(std::string_view session_id);
  // The request, when its window has passed (its deadline counts as passed).
  std::optional<PendingConnectionRequest> take_if_expired(std::string_view session_id);
  // The request, when it is still live and came by the given path.
  std::optional<PendingConnectionRequest> take_live(std::string_view session_id, bool via_lan);
  // Drops every LAN request; they are returned so their peers can be answered.
  std::vector<PendingConnectionRequest> purge_flagged_pending_requests();
  // Drops the LAN requests of every peer but `lan_peer_id`: a LAN peer that left can no
  // longer be answered.
  void purge_lan_requests_except(std::uint64_t lan_peer_id);
  void clear();

  std::optional<PendingRequestView> oldest_live() const;
  std::size_t size() const;

private:
  using Entries = std::unordered_map<std::string, PendingConnectionRequest>;
  bool live(const PendingConnectionRequest& request, std::chrono::steady_clock::time_point now) const;
  // Under mutex_.
  void prune(std::chrono::steady_clock::time_point now);
  std::size_t pending_from(const PendingConnectionRequest& request) const;

  const PendingLimits limits_;
  const MonotonicClock clock_;
  mutable std::mutex mutex_;
  Entries entries_;
};

}  // namespace corvane_services::managers::network
