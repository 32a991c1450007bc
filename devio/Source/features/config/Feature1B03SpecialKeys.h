#pragma once
// 0x1B03 Special keys with reporting flags: lists the controls, reads and sets
// each control's reporting flags (bit 0 diverts the control to software) and
// tells subscribers when another program changes them.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature1B03SpecialKeys {
public:
    static constexpr int FeatureId = 0x1B03;

    class KeyReport {
    public:
        using Source = IFeature1B03SpecialKeys;
        virtual ~KeyReport() = default;
        // The controls held down, four entries, 0 where there is none.
        virtual void onKeyChange(std::vector<unsigned> /*controls*/) {}
        // Another program (software ID `swid`) set the control's diversion.
        virtual void OnKeyDiverted(unsigned /*swid*/, unsigned /*control*/, bool /*diverted*/) {}
    };

    virtual ~IFeature1B03SpecialKeys() = default;
    virtual bool GetCount(unsigned* count) = 0;
    virtual bool GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags) = 0;
    virtual bool GetCtrlIdReporting(unsigned controlId, Byte* reporting) = 0;
    // Stored for the next connect when the device is away.
    virtual bool SetCtrlIdReporting(unsigned controlId, Byte reporting) = 0;
};

DEVIO_FEATURE_ANCHOR(1B03)

class Feature1B03SpecialKeys : public Feature,
                               public IFeature1B03SpecialKeys,
                               public Producer<IFeature1B03SpecialKeys::KeyReport> {
public:
    DEVIO_FEATURE_CLASS(Feature1B03SpecialKeys)

    // The HID++ functions of the feature (0 and 1: special_keys::Fn).
    enum Fn : std::uint8_t { kGetCtrlIdReporting = 4, kSetCtrlIdReporting = 5 };

    bool process_pending_changes(bool deviceConfigured) override;
    void onFeatureReport(int event, const std::vector<Byte>& data) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetCount(unsigned* count) override;
    bool GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags) override;
    bool GetCtrlIdReporting(unsigned controlId, Byte* reporting) override;
    bool SetCtrlIdReporting(unsigned controlId, Byte reporting) override;

    // Sends the setting now (claims the configuration).
    bool SetCtrlIdReportingNow(unsigned controlId, Byte reporting);

private:
    struct Record {
        unsigned controlId;
        Byte reporting;
    };
    // One setting per control.
    PendingChanges<Record> pending_{*this, [](const Record& r) { return r.controlId; }};
};

}  // namespace devio
