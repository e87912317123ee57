#include "discovery/Publisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace ombrix::discovery {

namespace {

// How often a missing system bus is tried again (a missing avahi-daemon on
// a running bus is noticed at once, through the bus).
constexpr std::chrono::seconds kRetryBus{5};
// Renames of one name before the publisher gives up on it.
constexpr int kMaxRenames = 32;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string AvahiText(int error) { return avahi_strerror(error); }

}  // namespace

struct Publisher::Impl {
  // The services of one instance name, published and renamed together.
  struct Group {
    Impl* owner = nullptr;
    std::string name;
    std::vector<Service> services;
    AvahiEntryGroup* entries = nullptr;
    int renames = 0;
  };

  Log log;
  AvahiThreadedPoll* thread = nullptr;
  AvahiClient* client = nullptr;
  // Wakes the publisher's thread for work the caller asked for, and to try
  // the bus again. Every Avahi and D-Bus call is made on that thread: the
  // caller's thread only leaves work, so that it never waits on the bus and
  // the bus library's locks are always taken by one thread.
  AvahiTimeout* wake = nullptr;
  std::vector<std::unique_ptr<Group>> groups;
  // A list from Publish() that the thread has not taken yet.
  std::optional<std::vector<Service>> pending;
  // Stop(): the thread withdraws everything, then says it is done.
  bool stopping = false;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  // Whether the daemon's absence has been reported since it last answered.
  bool absenceLogged = false;
  // Whether the client failed and must be replaced (from the wake timer:
  // never inside its own callback).
  bool clientFailed = false;

  void Say(const std::string& line) const {
    if (log) log("mDNS: " + line);
  }

  void Absent(const std::string& why) {
    if (absenceLogged) return;
    absenceLogged = true;
    Say("avahi-daemon is not reachable (" + why + "); the services are announced once it runs");
  }

  const AvahiPoll* Api() const { return avahi_threaded_poll_get(thread); }

  void Wake(std::chrono::milliseconds delay) {
    timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(delay.count()), 0);
    Api()->timeout_update(wake, &when);
  }

  // On the publisher's thread: withdraws everything when stopping, takes a
  // new list, replaces a failed client or makes the first.
  static void OnWake(AvahiTimeout*, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->Api()->timeout_update(impl->wake, nullptr);
    if (impl->stopping) {
      impl->DropClient();
      impl->groups.clear();
      std::lock_guard<std::mutex> lock(impl->doneMutex);
      impl->done = true;
      impl->doneChanged.notify_all();
      return;
    }
    if (impl->pending) {
      impl->Replace(std::move(*impl->pending));
      impl->pending.reset();
    }
    if (!impl->client || impl->clientFailed) impl->Connect();
  }

  void DropClient() {
    if (!client) return;
    // Freeing the client frees its entry groups.
    for (auto& group : groups) group->entries = nullptr;
    avahi_client_free(client);
    client = nullptr;
  }

  void Connect() {
    DropClient();
    clientFailed = false;
    int error = 0;
    // The client reports its first state from inside avahi_client_new.
    AvahiClient* made = avahi_client_new(Api(), AVAHI_CLIENT_NO_FAIL, &Impl::OnClient, this, &error);
    client = made;
    if (made) return;
    for (auto& group : groups) group->entries = nullptr;
    // No system bus: the client cannot even wait for the daemon, so ask again later.
    Absent(AvahiText(error));
    Wake(kRetryBus);
  }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->client = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        impl->absenceLogged = false;
        impl->RegisterAll();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon renames its host: our records go until it runs again.
        for (auto& group : impl->groups) {
          if (group->entries) avahi_entry_group_reset(group->entries);
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        impl->Absent("no avahi-daemon on the system bus");
        break;
      case AVAHI_CLIENT_FAILURE:
        impl->Failed(avahi_client_errno(c));
        break;
    }
  }

  void Failed(int error) {
    if (clientFailed) return;
    clientFailed = true;
    absenceLogged = false;
    Absent(error == AVAHI_ERR_DISCONNECTED ? "the daemon went away" : AvahiText(error));
    Wake(std::chrono::milliseconds(0));
  }

  bool Running() const {
    return client && !clientFailed && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
  }

  // Announces every group that is not: new ones, and those reset while the
  // daemon renamed its host.
  void RegisterAll() {
    for (auto& group : groups) {
      if (!group->entries) {
        Register(*group);
      } else if (avahi_entry_group_is_empty(group->entries)) {
        AddServices(*group);
      }
    }
  }

  void Register(Group& group) {
    group.entries = avahi_entry_group_new(client, &Impl::OnGroup, &group);
    if (!group.entries) {
      Say("cannot announce " + Quoted(group.name) + ": " + AvahiText(avahi_client_errno(client)));
      return;
    }
    AddServices(group);
  }

  // Adds the group's services under its name and commits them; a name that
  // this daemon already holds moves on to the next.
  void AddServices(Group& group) {
    for (const Service& service : group.services) {
      // Each addition goes in front, and the list goes out from its end:
      // added in order, the strings go out in order.
      AvahiStringList* txt = nullptr;
      for (const std::string& text : service.txt) {
        txt =
            avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      }
      const int result = avahi_entry_group_add_service_strlst(
          group.entries, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          group.name.c_str(), service.type.c_str(), nullptr, nullptr, service.port, txt);
      avahi_string_list_free(txt);
      if (result == AVAHI_ERR_COLLISION) {
        Rename(group);
        return;
      }
      if (result < 0) {
        Say("cannot announce " + Quoted(group.name) + " as " + service.type + ": " + AvahiText(result));
      }
    }
    if (avahi_entry_group_is_empty(group.entries)) return;
    const int result = avahi_entry_group_commit(group.entries);
    if (result < 0) Say("cannot announce " + Quoted(group.name) + ": " + AvahiText(result));
  }

  void Rename(Group& group) {
    if (group.renames >= kMaxRenames) {
      Say("gave up announcing " + Quoted(group.name) + " after " + std::to_string(kMaxRenames) +
          " names already taken");
      avahi_entry_group_reset(group.entries);
      return;
    }
    ++group.renames;
    const std::string next = AlternativeName(group.name);
    Say("the name " + Quoted(group.name) + " is taken; announcing as " + Quoted(next));
    group.name = next;
    for (Service& service : group.services) service.name = next;
    avahi_entry_group_reset(group.entries);
    AddServices(group);
  }

  static void OnGroup(AvahiEntryGroup* entries, AvahiEntryGroupState state, void* data) {
    auto& group = *static_cast<Group*>(data);
    // The first report comes from inside avahi_entry_group_new.
    group.entries = entries;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        std::string what;
        for (const Service& service : group.services) {
          what += (what.empty() ? "" : ", ") + service.type + " " + std::to_string(service.port);
        }
        group.owner->Say("announced " + Quoted(group.name) + " (" + what + ")");
        break;
      }
      case AVAHI_ENTRY_GROUP_COLLISION:
        group.owner->Rename(group);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        group.owner->Say("announcing " + Quoted(group.name) +
                         " failed: " + AvahiText(avahi_client_errno(avahi_entry_group_get_client(entries))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void Replace(std::vector<Service> services) {
    for (auto& group : groups) {
      if (group->entries) avahi_entry_group_free(group->entries);
    }
    groups.clear();
    for (Service& service : services) {
      Group* into = nullptr;
      for (auto& group : groups) {
        if (group->name == service.name) into = group.get();
      }
      if (!into) {
        groups.push_back(std::make_unique<Group>());
        into = groups.back().get();
        into->owner = this;
        into->name = service.name;
      }
      into->services.push_back(std::move(service));
    }
    if (Running()) RegisterAll();
  }
};

Publisher::Publisher(Log log) : impl_(std::make_unique<Impl>()) {
  impl_->log = std::move(log);
  impl_->thread = avahi_threaded_poll_new();
  if (!impl_->thread) {
    impl_->Say("cannot start the publisher's thread; no services are announced");
    return;
  }
  // The first connection is made on the publisher's thread: asking the bus
  // for the daemon may take a while, and the caller is not kept waiting.
  timeval now;
  avahi_elapse_time(&now, 0, 0);
  impl_->wake = impl_->Api()->timeout_new(impl_->Api(), &now, &Impl::OnWake, impl_.get());
  if (!impl_->wake || avahi_threaded_poll_start(impl_->thread) < 0) {
    impl_->Say("cannot start the publisher's thread; no services are announced");
    avahi_threaded_poll_free(impl_->thread);
    impl_->thread = nullptr;
  }
}

Publisher::~Publisher() { Stop(); }

void Publisher::Publish(std::vector<Service> services) {
  if (!impl_->thread) return;
  for (Service& service : services) service.name = FitName(service.name);
  avahi_threaded_poll_lock(impl_->thread);
  impl_->pending = std::move(services);
  impl_->Wake(std::chrono::milliseconds(0));
  avahi_threaded_poll_unlock(impl_->thread);
}

std::vector<Service> Publisher::Current() const {
  std::vector<Service> current;
  if (!impl_->thread) return current;
  avahi_threaded_poll_lock(impl_->thread);
  if (impl_->pending) {
    current = *impl_->pending;
  } else {
    for (const auto& group : impl_->groups) {
      current.insert(current.end(), group->services.begin(), group->services.end());
    }
  }
  avahi_threaded_poll_unlock(impl_->thread);
  return current;
}

void Publisher::Stop() {
  if (!impl_->thread) return;
  // The thread closes the client, which makes the daemon withdraw the
  // records (with goodbye packets), and frees the groups.
  avahi_threaded_poll_lock(impl_->thread);
  impl_->stopping = true;
  impl_->Wake(std::chrono::milliseconds(0));
  avahi_threaded_poll_unlock(impl_->thread);
  {
    std::unique_lock<std::mutex> lock(impl_->doneMutex);
    impl_->doneChanged.wait(lock, [&] { return impl_->done; });
  }
  avahi_threaded_poll_stop(impl_->thread);
  avahi_threaded_poll_free(impl_->thread);  // frees the wake timer too
  impl_->thread = nullptr;
  impl_->wake = nullptr;
}

}  // namespace ombrix::discovery
