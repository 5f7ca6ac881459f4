// Named notifications between parts of the app, delivered synchronously on the poster's
// thread to the observers registered for the name.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Names the platform itself posts when the app changes state.
inline constexpr const char *kAppDidBecomeActive = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char *kAppWillResignActive = "UIApplicationWillResignActiveNotification";

struct Notification {
    std::string name;
    const void *object = nullptr;  // the sender, or null
    std::map<std::string, std::string> user_info;
};

using ObserverFn = std::function<void(const Notification &)>;

class NotificationCenter {
  public:
    virtual ~NotificationCenter() = default;
    // Registers `fn` of `owner` for notifications named `name` (empty: every name). An owner
    // may register several times. Returns the registration's id.
    virtual uint64_t add_observer(const void *owner, std::string name, ObserverFn fn) = 0;
    // Removes every registration of the owner.
    virtual void remove_observer(const void *owner) = 0;
    // Removes the owner's registrations for that name.
    virtual void remove_observer(const void *owner, std::string_view name) = 0;
    // Calls the observers of the name in the order they registered, on this thread, before
    // returning. An observer removed by an earlier one during the post is not called; one
    // added during the post first hears the next post.
    virtual void post(const Notification &n) = 0;

    void post(std::string name, const void *object = nullptr) {
        Notification n;
        n.name = std::move(name);
        n.object = object;
        post(n);
    }
};

class LocalNotificationCenter final : public NotificationCenter {
  public:
    using NotificationCenter::post;
    uint64_t add_observer(const void *owner, std::string name, ObserverFn fn) override;
    void remove_observer(const void *owner) override;
    void remove_observer(const void *owner, std::string_view name) override;
    void post(const Notification &n) override;
    size_t observer_count() const;

  private:
    struct Entry;
    void remove_if(const std::function<bool(const Entry &)> &match);

    mutable std::mutex m_;
    std::vector<std::shared_ptr<Entry>> entries_;
    uint64_t next_ = 1;
};

}  // namespace platform
