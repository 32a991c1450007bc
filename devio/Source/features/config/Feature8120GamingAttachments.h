#pragma once
// 0x8120 Gaming attachments: which attachments the device supports and which
// are fitted, subscribing to their changes, and attachment-change events.
#include <vector>

#include "Feature.h"

namespace devio {

class IFeature8120GamingAttachments {
public:
    static constexpr int FeatureId = 0x8120;

    // The device's number of an attachment; valid IDs are 1 to 4.
    enum AttachmentId : int {};

    class Report {
    public:
        using Source = IFeature8120GamingAttachments;
        virtual ~Report() = default;
        // Empty also when the event was malformed.
        virtual void onAttachmentChanged(const std::vector<AttachmentId>& /*ids*/) {}
    };

    virtual ~IFeature8120GamingAttachments() = default;
    // On success the last error is cleared: an empty list with error 0 means
    // none; a failure gives an empty list with the error set (2 for a list
    // running past the reply, 46 for an ID outside 1 to 4).
    virtual std::vector<AttachmentId> supportedAttachments() = 0;
    virtual std::vector<AttachmentId> currentAttachments() = 0;
    // An ID outside 1 to 4: false with error 46, nothing sent.
    virtual bool subscribe(std::vector<AttachmentId>& ids) = 0;
};

DEVIO_FEATURE_ANCHOR(8120)

class Feature8120GamingAttachments : public Feature,
                                     public IFeature8120GamingAttachments,
                                     public Producer<IFeature8120GamingAttachments::Report> {
public:
    DEVIO_FEATURE_CLASS(Feature8120GamingAttachments)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t { kSupportedAttachments = 0, kCurrentAttachments = 1, kSubscribe = 2 };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    std::vector<AttachmentId> supportedAttachments() override;
    std::vector<AttachmentId> currentAttachments() override;
    bool subscribe(std::vector<AttachmentId>& ids) override;

    // A count, then that many IDs. Empty data or a count past the data: error
    // 2; an ID outside 1 to 4: error 46; both give an empty list. A valid
    // list sets no error.
    std::vector<AttachmentId> parseForAttachments(const std::vector<Byte>& data);
    bool isValidAttachmentId(int id);

private:
    std::vector<AttachmentId> readList(int fn);
};

}  // namespace devio
