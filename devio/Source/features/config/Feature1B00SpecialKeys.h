#pragma once
// 0x1B00 Special keys: lists a device's special keys and buttons (controls)
// and reports which of them are held down.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature1B00SpecialKeys {
public:
    static constexpr int FeatureId = 0x1B00;

    class KeyReport {
    public:
        using Source = IFeature1B00SpecialKeys;
        virtual ~KeyReport() = default;
        // The controls held down, four entries, 0 where there is none.
        virtual void onKeyChange(std::vector<unsigned> /*controls*/) {}
    };

    virtual ~IFeature1B00SpecialKeys() = default;
    virtual bool GetCount(unsigned* count) = 0;
    virtual bool GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags) = 0;
};

DEVIO_FEATURE_ANCHOR(1B00)

class Feature1B00SpecialKeys : public Feature,
                               public IFeature1B00SpecialKeys,
                               public Producer<IFeature1B00SpecialKeys::KeyReport> {
public:
    DEVIO_FEATURE_CLASS(Feature1B00SpecialKeys)

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetCount(unsigned* count) override;
    bool GetCtrlIdInfo(unsigned index, unsigned* controlId, unsigned* taskId, Byte* flags) override;
};

}  // namespace devio
