// User-visible texts by key, from the bundle's string table.
//
// The table is the phone platform's strings-file form, in UTF-8:
//
//   /* comment */  // comment
//   "mcs_ok" = "OK";
//   mcs_bare_key = "value with \"quotes\", \n and \U00e9";
//
// Keys and values are quoted texts (escapes \" \\ \n \t \r \0 \' and \Uxxxx) or bare
// words of letters, digits and "_.-$"; each entry ends with ";". A statement that does not
// read is skipped up to its ";" and counted.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Paths;

using StringTable = std::map<std::string, std::string, std::less<>>;

class Localizer {
  public:
    virtual ~Localizer() = default;
    // The text for `key`; empty when the table has none.
    virtual std::string text(std::string_view key) const = 0;
};

class TableLocalizer final : public Localizer {
  public:
    TableLocalizer() = default;
    explicit TableLocalizer(StringTable table) : table_(std::move(table)) {}
    // The table "<table>.strings" of the first preferred language the bundle has
    // ("<lang>.lproj/", also tried with the language's base: "de" for "de-DE"), else of
    // "en.lproj/", else of "Base.lproj/", else the bundle's own; empty when none exists.
    static TableLocalizer from_bundle(const Paths &paths, const std::vector<std::string> &languages,
                                      std::string_view table = "Localizable");
    std::string text(std::string_view key) const override;
    size_t size() const { return table_.size(); }

  private:
    StringTable table_;
};

// Reads a strings table; `bad` (when given) receives the number of skipped statements.
StringTable parse_strings_table(std::string_view text, size_t *bad = nullptr);

}  // namespace platform
