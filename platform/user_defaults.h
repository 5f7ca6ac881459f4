// User defaults: the app's small typed preferences by key.
//
// FileDefaults keeps them in a text file of our own, one entry a line:
//
//   # mlib user defaults 1
//   <key>\t<type>\t<value>
//
// with type b (0 or 1), i (decimal int64), d (shortest round-trip double), s (text),
// l (a list of texts: zero or more further tab-separated fields) or x (bytes as lower-case
// hex). Keys, texts and list items escape backslash, tab, line feed, carriage return and
// NUL as \\ \t \n \r \0; everything else is kept byte for byte. Numbers are written and
// read without regard to the process locale. A line that does not read is skipped
// (logged) and the rest is kept.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;
using StringList = std::vector<std::string>;
using DefaultsValue = std::variant<bool, int64_t, double, std::string, StringList, Bytes>;
using DefaultsMap = std::map<std::string, DefaultsValue, std::less<>>;

class UserDefaults {
  public:
    virtual ~UserDefaults() = default;
    // The stored value, else the registered default, else none.
    virtual std::optional<DefaultsValue> get(std::string_view key) const = 0;
    virtual void set(std::string_view key, DefaultsValue value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Fallback values, shown when a key holds nothing; never stored. Adds to earlier ones.
    virtual void register_defaults(const DefaultsMap &values) = 0;
    // Writes pending changes to the store. True when everything is stored.
    virtual bool synchronize() = 0;

    // Typed reads with the platform's conversions:
    // bool: true for true, a non-zero number, or a text "yes"/"true" (any case) or one
    //       whose leading integer is non-zero; false otherwise and when absent.
    bool get_bool(std::string_view key) const;
    // int: the number (a double truncated and clamped), a bool as 0/1, the leading integer
    //      of a text; 0 otherwise.
    int64_t get_int(std::string_view key) const;
    // double: likewise, with the leading number of a text.
    double get_double(std::string_view key) const;
    // text: the text, or a number written out (bool as "1"/"0"); none for lists, bytes
    //       and absent keys.
    std::optional<std::string> get_string(std::string_view key) const;
    // list: the list; empty for anything else.
    StringList get_strings(std::string_view key) const;
    // bytes: the bytes; none for anything else.
    std::optional<Bytes> get_bytes(std::string_view key) const;

    void set_bool(std::string_view key, bool v) { set(key, DefaultsValue(v)); }
    void set_int(std::string_view key, int64_t v) { set(key, DefaultsValue(v)); }
    void set_double(std::string_view key, double v) { set(key, DefaultsValue(v)); }
    void set_string(std::string_view key, std::string v) { set(key, DefaultsValue(std::move(v))); }
    void set_strings(std::string_view key, StringList v) { set(key, DefaultsValue(std::move(v))); }
    void set_bytes(std::string_view key, Bytes v) { set(key, DefaultsValue(std::move(v))); }
};

// Defaults that live in memory only (the test double); synchronize() always succeeds.
class InMemoryDefaults : public UserDefaults {
  public:
    InMemoryDefaults() = default;
    explicit InMemoryDefaults(DefaultsMap values);
    std::optional<DefaultsValue> get(std::string_view key) const override;
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;
    void register_defaults(const DefaultsMap &values) override;
    bool synchronize() override { return true; }
    // The stored values (registered defaults excluded).
    DefaultsMap snapshot() const;

  protected:
    // Stored values and a change counter, read together.
    DefaultsMap snapshot(uint64_t *version) const;
    // Replaces the stored values (a load); returns the change counter after it.
    uint64_t replace_values(DefaultsMap values);

  private:
    mutable std::mutex m_;
    DefaultsMap values_;
    DefaultsMap registered_;
    uint64_t version_ = 0;
};

// Defaults stored in a file, loaded when made. Changes are written by synchronize() and
// when the object goes; each write replaces the file atomically (temporary file, fsync,
// rename), so a crash leaves the old or the new content, never a mix.
class FileDefaults final : public InMemoryDefaults {
  public:
    explicit FileDefaults(std::string path);
    ~FileDefaults() override;
    bool synchronize() override;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    std::mutex write_m_;
    uint64_t saved_version_ = 0;
};

// The file form described above.
std::string defaults_encode(const DefaultsMap &values);
// Reads the file form into `out` (entries replace those of the same key); returns the
// number of lines that did not read.
size_t defaults_decode(std::string_view text, DefaultsMap &out);

}  // namespace platform
