#pragma once
// 0x1B04 Special keys with remapping: lists the controls, reads and sets each
// control's reporting flags (bit 0 diverts the control to software) and remap
// target, reports key and raw XY events and tells subscribers when another
// program changes a control's reporting.
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature1B04SpecialKeys {
public:
    static constexpr int FeatureId = 0x1B04;

    class KeyReport {
    public:
        using Source = IFeature1B04SpecialKeys;
        virtual ~KeyReport() = default;
        // The controls held down, four entries, 0 where there is none.
        virtual void onKeyChange(std::vector<unsigned> /*controls*/) {}
        // Another program (software ID `swid`) set the control's reporting;
        // `flagBit1` is bit 1 of the reporting flags, `diverted` bit 0.
        virtual void OnKeyDiverted(unsigned /*swid*/, unsigned /*control*/, bool /*flagBit1*/, bool /*diverted*/,
                                   unsigned /*remap*/)
        {}
    };

    class RawXYReport {
    public:
        using Source = IFeature1B04SpecialKeys;
        virtual ~RawXYReport() = default;
        virtual void onRawXY(int /*x*/, int /*y*/) {}
    };

    virtual ~IFeature1B04SpecialKeys() = default;
    virtual bool GetCount(unsigned* count) = 0;
    virtual bool GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags, unsigned* position,
                               unsigned* group, Byte* groupMask, Byte* additionalFlags) = 0;
    virtual bool GetCtrlIdReporting(unsigned controlId, Byte* reporting, unsigned* remap) = 0;
    // Stored for the next connect when the device is away.
    virtual bool SetCtrlIdReporting(unsigned controlId, Byte reporting, unsigned remap) = 0;
};

DEVIO_FEATURE_ANCHOR(1B04)

class Feature1B04SpecialKeys : public Feature,
                               public IFeature1B04SpecialKeys,
                               public Producer<IFeature1B04SpecialKeys::KeyReport>,
                               public Producer<IFeature1B04SpecialKeys::RawXYReport> {
public:
    DEVIO_FEATURE_CLASS(Feature1B04SpecialKeys)

    // The HID++ functions of the feature (0 and 1: special_keys::Fn).
    enum Fn : std::uint8_t { kGetCtrlIdReporting = 2, kSetCtrlIdReporting = 3 };

    bool process_pending_changes(bool deviceConfigured) override;
    void onFeatureReport(int event, const std::vector<Byte>& data) override;
    void onUnexpectedResponse(unsigned fn, unsigned swid, const std::vector<Byte>& data) override;

    bool GetCount(unsigned* count) override;
    bool GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags, unsigned* position,
                       unsigned* group, Byte* groupMask, Byte* additionalFlags) override;
    bool GetCtrlIdReporting(unsigned controlId, Byte* reporting, unsigned* remap) override;
    bool SetCtrlIdReporting(unsigned controlId, Byte reporting, unsigned remap) override;

    // Sends the setting now (claims the configuration).
    bool SetCtrlIdReportingNow(unsigned controlId, Byte reporting, unsigned remap);

private:
    struct Record {
        unsigned controlId;
        Byte reporting;
        unsigned remap;
    };
    // One setting per control.
    PendingChanges<Record> pending_{*this, [](const Record& r) { return r.controlId; }};
};

}  // namespace devio
