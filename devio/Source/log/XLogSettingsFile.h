#pragma once
// The logging settings property list, read as an XML property list whose root
// is a dictionary. Values keep their property-list type; the boolean and
// integer readings convert other scalar types the way the preferences store does.
#include <map>
#include <string>
#include <vector>

namespace devio {

class SettingsFile {
public:
    enum class Type { Boolean, Integer, Real, String, Other };
    struct Value {
        Type type = Type::Other;
        bool boolean = false;
        long long integer = 0;
        double real = 0;
        std::string text;
    };

    // Reads the file. A missing, unreadable, malformed or wrongly typed file
    // gives an empty set of values and a note saying why.
    static SettingsFile read(const std::string& path, std::vector<std::string>* notes = nullptr);
    // Parses the text of a property list (for read and for tests).
    static SettingsFile parse(std::string text, std::string* problem = nullptr);

    bool has(const std::string& key) const { return values_.count(key) != 0; }
    bool boolValue(const std::string& key) const;
    long long integerValue(const std::string& key) const;
    // The text of a string value; null when absent or of another type.
    const std::string* stringValue(const std::string& key) const;

private:
    std::map<std::string, Value> values_;
};

}  // namespace devio
