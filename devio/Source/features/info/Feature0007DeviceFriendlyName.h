/*
 * Declares the friendly-name interface and its Feature implementation. Each name operation exists
 * at two levels: per chunk, taking a charIndex and a byte vector that map onto one HID++ function,
 * and per whole string, built from the chunk calls and GetFriendlyNameLen. The two GetNameHelper
 * overloads are the shared paths for one chunk read and for assembling a whole name.
 */
#pragma once
// HID++ 2.0 feature 0x0007: the user's name for the device (friendly name) and its default.
#include <functional>
#include <string>
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature0007DeviceFriendlyName {
public:
    static constexpr int FeatureId = 0x0007;

    virtual ~IFeature0007DeviceFriendlyName() = default;
    // Any output may be null; only the non-null ones are filled.
    virtual bool GetFriendlyNameLen(unsigned short* nameLen, unsigned short* nameMaxLen,
                                    unsigned short* defaultNameLen) = 0;
    // chunk receives the reply bytes after the echoed index.
    virtual bool GetFriendlyName(unsigned short charIndex, std::vector<Byte>* chunk) = 0;
    virtual bool GetDefaultFriendlyName(unsigned short charIndex, std::vector<Byte>* chunk) = 0;
    virtual bool SetFriendlyName(unsigned short charIndex, const std::vector<Byte>& bytes) = 0;
    virtual bool ResetFriendlyName() = 0;
    // name must not be null; it is rebuilt from chunks up to the current name length.
    virtual bool GetFriendlyName(std::string* name) = 0;
    // Same as GetFriendlyName(string), but sized by the default name length.
    virtual bool GetDefaultFriendlyName(std::string* name) = 0;
    // Writes at most the device maximum, cut before any UTF-8 character that would not fit.
    virtual bool SetFriendlyName(const std::string& name) = 0;
};

DEVIO_FEATURE_ANCHOR(0007)

class Feature0007DeviceFriendlyName : public Feature, public IFeature0007DeviceFriendlyName {
public:
    // UTF-8 lead-byte masks; row k begins a character of 6 - k bytes.
    static const unsigned short Leading[5];

    DEVIO_FEATURE_CLASS(Feature0007DeviceFriendlyName)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetFriendlyNameLen = 0,
        kGetFriendlyName = 1,
        kGetDefaultFriendlyName = 2,
        kSetFriendlyName = 3,
        kResetFriendlyName = 4,
    };

    bool GetFriendlyNameLen(unsigned short* nameLen, unsigned short* nameMaxLen,
                            unsigned short* defaultNameLen) override;
    bool GetFriendlyName(unsigned short charIndex, std::vector<Byte>* chunk) override;
    bool GetDefaultFriendlyName(unsigned short charIndex, std::vector<Byte>* chunk) override;
    bool SetFriendlyName(unsigned short charIndex, const std::vector<Byte>& bytes) override;
    bool ResetFriendlyName() override;
    bool GetFriendlyName(std::string* name) override;
    bool GetDefaultFriendlyName(std::string* name) override;
    bool SetFriendlyName(const std::string& name) override;

    // operation only names the caller in trace output.
    bool GetNameHelper(unsigned short charIndex, std::vector<Byte>* chunk, int function, std::string operation);
    // fetch reads one chunk at the given index; length bounds the loop and the final trim.
    bool GetNameHelper(std::string* name, unsigned short length,
                       std::function<bool(unsigned short, std::vector<Byte>*)> fetch);
};

}  // namespace devio
