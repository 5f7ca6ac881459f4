/*
 * Keeps a list of registered callbacks and calls those whose name fits a posted notification. One
 * mutex guards the list and the id counter, but callbacks run without it, so an observer may add,
 * remove or post from inside its own call. A post works on a copied list of shared entries, and
 * the alive flag in each entry tells it of removals made since the copy.
 */
#include "platform/notification_center.h"

#include <algorithm>
#include <atomic>

#include "mcore/printf_ex.h"

PRINTF_EX_MODULE("app.platform.notification_center")

namespace platform {

struct LocalNotificationCenter::Entry {
    uint64_t id;
    const void *owner;
    std::string name;
    ObserverFn fn;
    std::atomic<bool> alive{true};
};

uint64_t LocalNotificationCenter::add_observer(const void *owner, std::string name, ObserverFn fn) {
    // An empty callback is refused with 0; real ids count up from 1.
    if (!fn) return 0;
    auto e = std::make_shared<Entry>();
    e->owner = owner;
    e->name = std::move(name);
    e->fn = std::move(fn);
    std::lock_guard<std::mutex> g(m_);
    e->id = next_++;
    entries_.push_back(e);
    return e->id;
}

void LocalNotificationCenter::remove_if(const std::function<bool(const Entry &)> &match) {
    // Declared before the lock guard, hence destroyed after it. Destructors of captured state may
    // call back into this object, which would deadlock on a held mutex.
    std::vector<std::shared_ptr<Entry>> gone;  // released outside the lock
    std::lock_guard<std::mutex> g(m_);
    // Stable, because post() delivers in list order and the survivors must keep theirs.
    auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const std::shared_ptr<Entry> &e) { return !match(*e); });
    for (auto it = keep; it != entries_.end(); ++it) {
        (*it)->alive.store(false);
        gone.push_back(std::move(*it));
    }
    entries_.erase(keep, entries_.end());
}

void LocalNotificationCenter::remove_observer(const void *owner) {
    remove_if([&](const Entry &e) { return e.owner == owner; });
}

void LocalNotificationCenter::remove_observer(const void *owner, std::string_view name) {
    remove_if([&](const Entry &e) { return e.owner == owner && e.name == name; });
}

void LocalNotificationCenter::post(const Notification &n) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> g(m_);
        for (const auto &e : entries_)
            if (e->name.empty() || e->name == n.name) targets.push_back(e);
    }
    MLOG_T(5, "debug: NotificationCenter::post(name[%s], object[%p]) to %zu observers. %s:%d\n",
           n.name.c_str(), n.object, targets.size(), MLOG_AT);
    // The copied shared pointer keeps a callback in existence while it runs, even if it removes
    // itself.
    for (const auto &e : targets)
        if (e->alive.load()) e->fn(n);
}

size_t LocalNotificationCenter::observer_count() const {
    std::lock_guard<std::mutex> g(m_);
    return entries_.size();
}

}  // namespace platform
