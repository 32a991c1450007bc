#pragma once
// 0x6500 Gestures: the first-generation gesture feature of touch devices.
// Counts the gestures, reads each one's ID, task and flags, switches gestures
// on or off by ID, reads a gesture parameter, and decodes the device's tap,
// scroll, swipe, zoom and rotate records, keeping the current swipe's
// direction and the running zoom and rotation totals between events.
#include <cstdint>
#include <vector>

#include "Feature.h"
#include "FeatureSettings.h"

namespace devio {

class IFeature6500Gestures {
public:
    static constexpr int FeatureId = 0x6500;

    class Report {
    public:
        using Source = IFeature6500Gestures;
        enum GestureId : std::uint16_t {};
        enum EventType : unsigned {};  // 1 start, 2 progress, 3 end
        enum Direction : int {
            DirectionNone = 0,
            DirectionUp = 1,
            DirectionDown = 2,
            DirectionLeft = 3,
            DirectionRight = 4
        };

        virtual ~Report() = default;
        virtual void OnGestureScrollEvent(GestureId, EventType, int /*dx*/, int /*dy*/, int /*extra*/) {}
        virtual void OnGestureZoomEvent(GestureId, EventType, int, int, int /*start*/, int /*total*/) {}
        virtual void OnGestureTapEvent(GestureId, EventType) {}
        virtual void OnGestureSwipeEvent(GestureId, EventType, int /*dx*/, int /*dy*/, int /*extra*/, Direction) {}
        virtual void OnGestureRotateEvent(GestureId, EventType, int, int, int /*start*/, int /*total*/) {}
    };

    virtual bool GetGestureCount(int* count) = 0;
    virtual bool GetGestureIDInfo(int gesture_index, int* gesture_id, int* task_id, int* flags) = 0;
    virtual bool IsEnabled(short gesture_id, short* enabled) = 0;
    virtual bool Enable(short gesture_id, int enable) = 0;
    // Not supported: false with error 1, nothing sent.
    virtual bool GetGestureParam(int gesture_id, int param, int* value) = 0;
    // The reply from its byte 4 on.
    virtual bool GetGestureParam(int gesture_id, int param, std::vector<Byte>* value) = 0;
    // Not supported: false with error 1, nothing sent.
    virtual bool SetGestureParam(int gesture_id, int param, int value) = 0;
    virtual void onFeatureReport(int event, const std::vector<Byte>& data) = 0;
    virtual ~IFeature6500Gestures() = default;
};

DEVIO_FEATURE_ANCHOR(6500)

class Feature6500Gestures : public Feature, public IFeature6500Gestures, public Producer<IFeature6500Gestures::Report> {
public:
    using GestureId = Report::GestureId;
    using EventType = Report::EventType;
    using Direction = Report::Direction;

    DEVIO_FEATURE_CLASS(Feature6500Gestures)

    // The HID++ functions of the feature.
    enum Fn : std::uint8_t {
        kGetGestureCount = 0,
        kGetGestureIDInfo = 1,
        kIsEnabled = 2,
        kEnable = 3,
        kGetGestureParam = 4,
    };

    void onFeatureReport(int event, const std::vector<Byte>& data) override;

    bool GetGestureCount(int* count) override;
    bool GetGestureIDInfo(int gesture_index, int* gesture_id, int* task_id, int* flags) override;
    bool IsEnabled(short gesture_id, short* enabled) override;
    bool Enable(short gesture_id, int enable) override;
    bool GetGestureParam(int gesture_id, int param, int* value) override;
    bool GetGestureParam(int gesture_id, int param, std::vector<Byte>* value) override;
    bool SetGestureParam(int gesture_id, int param, int value) override;

    // One record each (payload bytes past its length read as 0).
    void handleTapEvent(GestureId id, EventType type, const std::vector<Byte>& payload);
    void handleScrollEvent(GestureId id, EventType type, const std::vector<Byte>& payload);
    void handleSwipeEvent(GestureId id, EventType type, const std::vector<Byte>& payload);
    void handleZoomEvent(GestureId id, EventType type, const std::vector<Byte>& payload);
    void handleRotateEvent(GestureId id, EventType type, const std::vector<Byte>& payload);

private:
    // Written only by event decoding on the input thread.
    int swipeDirection_ = 0;
    int zoomStart_ = 0;
    int zoomTotal_ = 0;
    int rotateStart_ = 0;
    int rotateTotal_ = 0;
};

}  // namespace devio
