// The offer decision, pending approvals and the peer-table look-ups.
#include <boost/asio/this_coro.hpp>

#include "zolva/core/util.hpp"
#include "zolva/desktop/engine.hpp"
#include "zolva/desktop/tray.hpp"

namespace zolva::desktop {

namespace asio = boost::asio;
using core::Decision;
using core::RejectReason;

// The engine is held weakly, so an offer that arrives after it is gone is refused. While the
// decision is pending, the locked pointer in this coroutine's frame keeps the engine alive.
asio::awaitable<Decision> DesktopAuthorizer::authorize(core::PeerKey sender, core::OfferSummary summary) {
  auto engine = engine_.lock();
  if (!engine) co_return Decision::Reject{RejectReason::Other{"shutting down"}};
  auto decision = co_await engine->decide(sender, std::move(summary));
  co_return decision;
}

// Gives copies of the user id and the own flag, so the caller keeps nothing that points into the
// cache once the lock is released.
std::optional<std::pair<std::string, bool>> Engine::lookup_device(const std::string& endpoint_id) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.peers.find(endpoint_id);
  if (it == cache_.peers.end()) return std::nullopt;
  return std::make_pair(it->second.user_id, it->second.own);
}

std::pair<std::string, std::string> Engine::peer_names(const std::string& endpoint_id) const {
  std::shared_lock lock(cache_mutex_);
  return peer_names_locked(cache_, endpoint_id);
}

// One of the user's own devices is a target by itself, keyed by endpoint id. A contact is keyed by
// user id, so all of that person's devices lead to the same target.
std::optional<std::pair<std::string, std::string>> Engine::target_for_peer(
    const std::string& endpoint_id) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.peers.find(endpoint_id);
  if (it == cache_.peers.end()) return std::nullopt;
  if (it->second.own) return std::make_pair("device:" + endpoint_id, it->second.device_name);
  return std::make_pair("contact:" + it->second.user_id, it->second.user_name);
}

void Engine::remove_approval(const std::string& id,
                             const std::shared_ptr<base::OneShotSender<bool>>& mine) {
  {
    std::lock_guard lock(approvals_mutex_);
    // Only the entry this wait created: a newer offer with the same id keeps its own approval.
    std::erase_if(approvals_, [&](const PendingApproval& p) {
      return p.approval.id == id && p.answer == mine;
    });
  }
  // Runs after the lock is released, and also when no entry matched.
  emit_state();
}

// Checks go from cheap to costly: identify the sender from the cache or the directory, refuse by
// contact status, size and load, accept own devices and auto-accepted contacts, and ask the user
// last. Each lock is confined to a block that ends before the next co_await, so none is held while
// the coroutine is suspended.
asio::awaitable<Decision> Engine::decide(core::PeerKey sender, core::OfferSummary summary) {
  const std::string sender_text = core::peer_str(sender);
  std::string user_id;
  bool own = false;

  if (auto known = lookup_device(sender_text)) {
    user_id = known->first;
    own = known->second;
  } else {
    // Signed out, an unknown sender is refused without asking the directory, and the refusal is
    // not remembered.
    if (!signed_in()) co_return Decision::Reject{RejectReason::NotAuthorized{}};
    {
      std::shared_lock lock(cache_mutex_);
      auto it = cache_.denied_peers.find(sender_text);
      if (it != cache_.denied_peers.end()) {
        // Cut to whole seconds: with a memory of 60 s, a refusal 59.9 s old counts as 59 and still
        // holds, while at 60 s the directory is asked again.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
            options_.clock->monotonic_now() - it->second);
        if (elapsed < options_.timings.refusal_memory) {
          co_return Decision::Reject{RejectReason::NotAuthorized{}};
        }
      }
    }
    auto resolved = co_await dir_->resolve_device(sender_text);
    // A failed look-up is remembered in the same way as a sender with no relation, so repeated
    // offers do not each cause a directory request.
    if (!resolved || (resolved->relation != "own" && resolved->relation != "contact")) {
      std::unique_lock lock(cache_mutex_);
      cache_.denied_peers[sender_text] = options_.clock->monotonic_now();
      co_return Decision::Reject{RejectReason::NotAuthorized{}};
    }
    own = resolved->relation == "own";
    user_id = resolved->user.id;
    std::unique_lock lock(cache_mutex_);
    // The next offer from this device is answered by lookup_device and skips the directory.
    cache_.peers[sender_text] = PeerEntry{resolved->user.id, resolved->user.name, resolved->device.name, own};
  }

  {
    std::shared_lock lock(cache_mutex_);
    if (!own) {
      // Only a listed contact whose status is not "accepted" is refused here. A user missing from
      // the cached list passes on the relation found above.
      for (const auto& c : cache_.contacts) {
        if (c.user.id == user_id && c.status != "accepted") {
          co_return Decision::Reject{RejectReason::NotAuthorized{}};
        }
      }
    }
    if (cache_.me) {
      const auto& limits = cache_.me->limits;
      // A limit of 0 means no size limit, and an offer of exactly the limit passes.
      if (limits.max_transfer_bytes != 0 && summary.total_bytes > limits.max_transfer_bytes) {
        co_return Decision::Reject{RejectReason::TooLarge{}};
      }
      if (auto node = this->node()) {
        // With a limit of 3, two running transfers let the offer through (3 - 1 = 2 is not below
        // 2) and three refuse it (2 < 3). Transfers in other states do not count.
        std::uint32_t running = 0;
        for (const auto& t : node->transfers()) {
          if (std::holds_alternative<core::TransferStatus::Connecting>(t.status) ||
              std::holds_alternative<core::TransferStatus::Active>(t.status)) {
            ++running;
          }
        }
        // Unsigned: a limit of 0 wraps round and never refuses.
        if (limits.max_concurrent_transfers - 1u < running) {
          co_return Decision::Reject{RejectReason::Busy{}};
        }
      }
    }
  }

  std::filesystem::path folder;
  {
    std::shared_lock lock(settings_mutex_);
    // Own devices never reach the approval step and use the general download folder, whatever
    // contact_folders says.
    if (own) co_return Decision::Accept{download_dir(settings_)};
    auto f = settings_.contact_folders.find(user_id);
    folder = f != settings_.contact_folders.end() ? std::filesystem::path(f->second) : download_dir(settings_);
    if (settings_.auto_accept.contains(user_id)) co_return Decision::Accept{folder};
  }

  // Ask the user.
  UiApproval approval;
  approval.id = core::hex16(summary.id);
  approval.peer_user_id = user_id;
  auto names = peer_names(sender_text);
  approval.peer_name = names.first;
  approval.peer_device = names.second;
  approval.root_name = summary.root_name;
  approval.total_bytes = summary.total_bytes;
  approval.total_files = summary.total_files;

  auto [tx, rx] = base::make_oneshot<bool>();
  auto answer = std::make_shared<base::OneShotSender<bool>>(std::move(tx));
  // Declared outside the locked block so that the entries moved into it outlive the lock.
  std::vector<PendingApproval> replaced;
  {
    std::lock_guard lock(approvals_mutex_);
    // An id has at most one pending approval: a repeated offer takes the place of the earlier one.
    for (auto it = approvals_.begin(); it != approvals_.end();) {
      if (it->approval.id == approval.id) {
        replaced.push_back(std::move(*it));
        it = approvals_.erase(it);
      } else {
        ++it;
      }
    }
    approvals_.push_back(PendingApproval{approval, answer});
  }
  // The replaced entries' answer channels close here, outside the lock: their waits end declined.
  replaced.clear();
  emit_state();
  notify("Incoming files", fmt::format("{} wants to send you {} ({})", approval.peer_name,
                                       approval.root_name, size_text(approval.total_bytes)));
  (void)app_->open_drop_window_opts("contact:" + user_id, approval.peer_name, true);

  // Keeps the engine alive for as long as the user takes to answer.
  auto self = shared_from_this();
  const std::string id = approval.id;
  std::weak_ptr<base::OneShotSender<bool>> weak_answer = answer;
  answer.reset();  // the list holds the sending end; dropping it there ends the wait
  // Runs on every way out of the wait, including when the coroutine is destroyed before an answer
  // comes. After approve_transfer the entry has already left the list, so usually just the state
  // is sent again.
  OnDrop guard([self, id, weak_answer] {
    // Compared by identity: the entry is matched only while its answer channel still exists,
    // and an expired pointer matches nothing but an entry that is already gone.
    auto mine = weak_answer.lock();
    if (mine) {
      self->remove_approval(id, mine);
    } else {
      self->emit_state();
    }
  });
  // Empty when the sending end went away without an answer, which counts as declined.
  auto accepted = co_await rx.receive();
  if (accepted && *accepted) co_return Decision::Accept{folder};
  co_return Decision::Reject{RejectReason::Declined{}};
}

// The entry is moved out under the lock, so of two calls with the same id one answers and the
// other gets false. Accepting also puts the sender on the auto-accept list, so that contact's
// later offers are not asked about; declining changes no setting.
bool Engine::approve_transfer(const std::string& id, bool accept) {
  std::optional<PendingApproval> entry;
  {
    std::lock_guard lock(approvals_mutex_);
    for (auto it = approvals_.begin(); it != approvals_.end(); ++it) {
      if (it->approval.id == id) {
        entry = std::move(*it);
        approvals_.erase(it);
        break;
      }
    }
  }
  if (!entry) return false;
  entry->answer->send(accept);
  if (accept) {
    bool added = false;
    {
      std::unique_lock lock(settings_mutex_);
      added = settings_.auto_accept.insert(entry->approval.peer_user_id).second;
    }
    // Saved only if the user was not on the list yet. The settings lock must be released by now,
    // because save_settings takes it again.
    if (added) save_settings();
  }
  emit_state();
  return true;
}

void Engine::set_auto_accept(const std::string& user_id, bool enabled) {
  {
    std::unique_lock lock(settings_mutex_);
    if (enabled) {
      settings_.auto_accept.insert(user_id);
    } else {
      settings_.auto_accept.erase(user_id);
    }
  }
  // Outside the block above for the same reason: save_settings locks settings_mutex_ itself.
  save_settings();
  emit_state();
}

}  // namespace zolva::desktop
