// The app's embedded provisioning profile: what kind of build this is. The push service keeps a
// development and a production environment, and the kind of build decides which one the phone's
// push token belongs to.
#pragma once
#include <cstdint>
#include <mutex>

namespace platform {

// The release modes a profile reader reports.
enum ReleaseMode : int64_t {
    release_unknown = 0,      // no profile could be read
    release_development = 1,  // a development profile
    release_adhoc = 2,        // an ad hoc distribution
    release_store = 3,        // a store build: it carries no embedded profile
    release_enterprise = 4,   // an in-house distribution
};

class ProvisioningProfile {
  public:
    virtual ~ProvisioningProfile() = default;
    // The release mode, read on the first call and the same for the life of the object (the
    // profile of a running app does not change).
    int64_t release_mode() const;

  protected:
    virtual int64_t read_release_mode() const = 0;

  private:
    mutable std::once_flag once_;
    mutable int64_t mode_ = release_unknown;
};

// A desktop build carries no embedded profile: it answers as a store build.
class NoProvisioningProfile final : public ProvisioningProfile {
  protected:
    int64_t read_release_mode() const override { return release_store; }
};

// The test double: the mode it is given (any value, also ones no reader reports).
class FixedProvisioningProfile final : public ProvisioningProfile {
  public:
    explicit FixedProvisioningProfile(int64_t mode) : fixed_(mode) {}

  protected:
    int64_t read_release_mode() const override { return fixed_; }

  private:
    int64_t fixed_;
};

}  // namespace platform
