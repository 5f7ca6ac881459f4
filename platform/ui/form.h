#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform::ui {

class Ui;
class ViewController;
class RootElement;

// Form page classes by name: the dialog package makes the page that a root names.
class FormClasses {
  public:
    using Factory = std::function<std::shared_ptr<ViewController>(Ui &, std::shared_ptr<RootElement>)>;
    void add(const std::string &name, Factory f) { factories_[name] = std::move(f); }
    bool has(const std::string &name) const { return factories_.count(name) != 0; }
    const Factory *find(const std::string &name) const {
        auto it = factories_.find(name);
        return it == factories_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Factory> factories_;
};

}  // namespace platform::ui
