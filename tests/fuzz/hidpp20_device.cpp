// HID++ 2.0 replies and events: a device object over a transport whose
// replies and unsolicited reports are the input. The first byte picks a
// feature (or the device's own calls); the feature object sits in the device's
// table at a fuzzed index, with a subscriber on each of its events, and the
// rest of the input is a list of steps: one of the feature's calls with fuzzed
// arguments, a notification or another program's reply, a lost or regained
// link (pending settings replayed), the device's own calls (feature lookup
// through 0x0000 and 0x0001, firmware information and check), and the queued
// events run as the application's run loop runs them. Time-outs, retries and
// pauses are at their minimum; the device's timers never fire during a run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CDevio.h"
#include "Device.h"
#include "DeviceManager.h"
#include "FuzzCalls.h"
#include "FuzzDevices.h"
#include "FuzzSupport.h"
#include "FuzzTransport.h"
#include "ProductIds.h"

#include "Feature0000Root.h"
#include "Feature0001FeatureSet.h"
#include "Feature0003FirmwareInfo.h"
#include "Feature0005DeviceNameType.h"
#include "Feature0007DeviceFriendlyName.h"
#include "Feature0020ConfigChange.h"
#include "Feature00c0DFUControl.h"
#include "Feature00c1DFUControl.h"
#include "Feature00c2DFUControl.h"
#include "Feature00d0DFU.h"
#include "Feature1000BatteryUnifiedLeveStatus.h"
#include "Feature1001BatteryVoltage.h"
#include "Feature1300LEDControl.h"
#include "Feature1800GenericTest.h"
#include "Feature1802DeviceReset.h"
#include "Feature1805OOBState.h"
#include "Feature1806ConfigurableDeviceProperties.h"
#include "Feature1814ChangeHost.h"
#include "Feature1815HostsInfos.h"
#include "Feature1981KeyboardBacklight.h"
#include "Feature1A00PresenterControl.h"
#include "Feature1A013DSensor.h"
#include "Feature1B00SpecialKeys.h"
#include "Feature1B03SpecialKeys.h"
#include "Feature1B04SpecialKeys.h"
#include "Feature1BC0ReportHIDUsages.h"
#include "Feature1C00PersistentRemappableAction.h"
#include "Feature1D4BWirelessStatus.h"
#include "Feature1E00EnableHiddenFeatures.h"
#include "Feature1F1FFirmwareProperties.h"
#include "Feature1F20ADCMeasurement.h"
#include "Feature2005ButtonSwapCancel.h"
#include "Feature2110Tolvane.h"
#include "Feature2121HiResWheel.h"
#include "Feature2130RatchetWheel.h"
#include "Feature2201AdjustableDPI.h"
#include "Feature2205PointerMotionScaling.h"
#include "Feature2230AngleSnapping.h"
#include "Feature2240SurfaceTuning.h"
#include "Feature2400HybridTracking.h"
#include "Feature40A2FnInversion.h"
#include "Feature40A3FnInversion.h"
#include "Feature4220LockKeyState.h"
#include "Feature4521DisableKeys.h"
#include "Feature4522DisableKeysByUsage.h"
#include "Feature4530DualPlatform.h"
#include "Feature4531MultiPlatform.h"
#include "Feature4540KBLayout.h"
#include "Feature4600Crown.h"
#include "Feature6010Gestures.h"
#include "Feature6012Gestures.h"
#include "Feature6100TouchPadRawXY.h"
#include "Feature6500Gestures.h"
#include "Feature6501Gestures.h"
#include "Feature8010Gkey.h"
#include "Feature8020Mkeys.h"
#include "Feature8030MR.h"
#include "Feature8060ReportRate.h"
#include "Feature8070ColorLEDEffects.h"
#include "Feature8080PerKeyLighting.h"
#include "Feature8100OnboardProfiles.h"
#include "Feature8110MouseButtonSpy.h"
#include "Feature8111LatencyMonitoring.h"
#include "Feature8120GamingAttachments.h"
#include "Feature8123ForceFeedback.h"
#include "Feature8300Sidetone.h"
#include "Feature8310Equalizer.h"

using namespace devio;
using fuzz::Methods;

namespace {

// One overload of a method.
#define OVERLOAD(I, R, name, params) static_cast<R(I::*) params>(&I::name)

// Gives each event type a base class of its own, so that Listener can inherit one subscriber per
// event and pick the one to subscribe with a static_cast to Listen<E>.
template <class E>
struct Listen : Subscriber<E> {};

// Subscribed (queued) to each of a feature's events for its lifetime.
template <class I, class... E>
struct Listener : Listen<E>... {
    // The fold expression subscribes every base, one per event type in E, to the same source with
    // queued delivery. Events therefore reach the subscribers only when the manager's queue is
    // run, which the step loop does after each step, and not inside the call that raised them.
    explicit Listener(const std::shared_ptr<I>& source)
    {
        (static_cast<Listen<E>&>(*this).subscribe(source, DeliveryQueued), ...);
    }
};

using AnyMethod = std::function<void(FuzzedDataProvider&, Feature&)>;

// One row of the feature table. The selector byte of an input indexes these rows, so an entry's
// position decides which inputs reach its feature.
struct Entry {
    // The feature ID passed to Feature::create_feature, and looked up again by step 8 when that
    // step's bool asks for the entry's own ID.
    int id = 0;
    // Calls erased to a single signature: each one reads its arguments from the provider and acts
    // on the Feature only if that Feature really implements the row's interface.
    std::vector<AnyMethod> methods;
    // Builds the subscriber for a feature object and returns it as shared_ptr<void>, so the caller
    // can hold a Listener of any interface without naming it. It returns null when the interface
    // has no events or the feature is not of that interface.
    std::function<std::shared_ptr<void>(const std::shared_ptr<Feature>&)> listen;
};

// The table entry of interface I with events E.
template <class I, class... E>
Entry Of(std::vector<fuzz::Method<I>> methods)
{
    // Filled field by field: the ID from the interface, one wrapper per method, and a listener
    // factory.
    Entry entry;
    entry.id = I::FeatureId;
    // Each method is copied into its own wrapper, so the table keeps working after the vector
    // passed in is gone.
    for (auto& m : methods)
        entry.methods.push_back([m](FuzzedDataProvider& in, Feature& f) {
            if (auto* object = dynamic_cast<I*>(&f))
                m(in, *object);
        });
    // Captures nothing, so one factory serves every feature object of the interface.
    entry.listen = [](const std::shared_ptr<Feature>& f) -> std::shared_ptr<void> {
        // Null when the feature is not an I, and the listener is then null too.
        auto object = std::dynamic_pointer_cast<I>(f);
        // if constexpr keeps Listener<I> from ever being instantiated with no events, and such
        // rows get no subscriber.
        if constexpr (sizeof...(E) == 0)
            return nullptr;
        else
            return object ? std::make_shared<Listener<I, E...>>(object) : nullptr;
    };
    return entry;
}

// 0x1F1F: the calls that take a property object, on a listed or a new one,
// and the property's own calls.
std::vector<fuzz::Method<IFeature1F1FFirmwareProperties>> firmwarePropertyCalls()
{
    using I = IFeature1F1FFirmwareProperties;
    using P = IFeature1F1FFirmwareProperty;
    // Chooses the property that a property-taking call works on. It reads an index from 0 to 8,
    // then a bool: true asks the feature for its listed property at that index, which may come
    // back null; false builds a fresh property at that index, bound to the feature. Index 8 can
    // lie past the end of a short list.
    auto property = [](FuzzedDataProvider& in, I& f) -> std::shared_ptr<P> {
        const unsigned index = in.ConsumeIntegralInRange<unsigned>(0, 8);
        if (in.ConsumeBool())
            return f.GetPropertyAt(index);
        // Cast to the concrete class because shared_from_this is needed to give the new property
        // shared ownership of its feature. A feature of another concrete class gets no property,
        // and the call is skipped.
        auto* feature = dynamic_cast<Feature1F1FFirmwareProperties*>(&f);
        if (!feature)
            return nullptr;
        // The property holds the feature as the interface type, cast down from the pointer that
        // shared_from_this returns.
        return std::make_shared<Feature1F1FFirmwareProperty>(std::dynamic_pointer_cast<I>(feature->shared_from_this()),
                                                             index);
    };
    // Turns a member that takes a raw property pointer into a table method. The shared_ptr p keeps
    // the property alive until the call returns.
    auto with = [property](bool (I::*call)(P*)) {
        return fuzz::Method<I>([property, call](FuzzedDataProvider& in, I& f) {
            if (auto p = property(in, f))
                (f.*call)(p.get());
        });
    };
    // Static, so the list of the property's own methods is built once, on first use, and then
    // shared by later inputs.
    static const auto propertyMethods = Methods<P>(
        &P::sendNotification, &P::subscribe, &P::unsubscribe, &P::setValueInt32, &P::setValueFloat, &P::valueInt32,
        &P::valueFloat, &P::setInfo, &P::getCurrMinMaxFromBuffer, &P::getCurrFromBuffer, &P::setCurrToBuffer);
    // Subscribes a listener for the property's notifications with immediate delivery, so that any
    // notification raised by the chosen call is handled during the call, while the listener still
    // exists; the listener ends with this block. One of the property's own methods then runs.
    auto onProperty = fuzz::Method<I>([property](FuzzedDataProvider& in, I& f) {
        if (auto p = property(in, f)) {
            Listen<P::Notification> listener;
            listener.subscribe(p, DeliveryImmediate);
            fuzz::Pick(in, propertyMethods)(in, *p);
        }
    });
    // Calls that need no property object come first; the property-taking calls and onProperty are
    // appended after them, so the order of this list decides which pick reaches which call.
    auto calls = Methods<I>(&I::GetCount, &I::GetAll, &I::GetPropertyCount, &I::GetPropertyAt);
    for (auto call : {&I::GetInfo, &I::GetName, &I::GetValue, &I::SetValue, &I::Subscribe, &I::Unsubscribe})
        calls.push_back(with(call));
    calls.push_back(onProperty);
    return calls;
}

// Rows are pushed in a fixed order. Adding, removing or reordering a row shifts which selector
// value reaches which feature, so saved inputs would then exercise other features.
std::vector<Entry> makeTable()
{
    std::vector<Entry> t;
    {
        using I = IFeature0000Root;
        // Root has no events, so no listener is made for it.
        t.push_back(Of<I>(Methods<I>(&I::GetFeature, &I::GetProtocolVersion, &I::TargetSw, &I::Ping)));
    }
    {
        using I = IFeature0001FeatureSet;
        t.push_back(Of<I>(Methods<I>(&I::GetCount, &I::GetFeatureID)));
    }
    {
        using I = IFeature0003FirmwareInfo;
        // OVERLOAD names one signature out of an overload set; a plain &I::GetFwInfo would be
        // ambiguous here and would not compile.
        t.push_back(Of<I>(Methods<I>(
            &I::GetEntityCount,
            OVERLOAD(
                I, bool, GetFwInfo,
                (int, int*, std::string*, unsigned short*, unsigned short*, unsigned*, std::vector<Byte>*, Cached)),
            OVERLOAD(I, bool, GetFwInfo,
                     (int, int*, std::string*, std::string*, std::string*, unsigned*, std::vector<Byte>*, Cached)),
            OVERLOAD(I, bool, GetFwFormattedVersion, (std::string*)),
            OVERLOAD(I, bool, GetFwFormattedVersion,
                     (firmwareType, std::string*, unsigned short*, unsigned short*, unsigned*)),
            &I::GetFwVersionInfo, &I::GetModelId, &I::GetExtendedModelId)));
    }
    {
        using I = IFeature0005DeviceNameType;
        t.push_back(
            Of<I>(Methods<I>(&I::GetCount, OVERLOAD(I, bool, GetDeviceName, (Byte, std::vector<Byte>*)),
                             OVERLOAD(I, bool, GetDeviceName, (std::string*)),
                             OVERLOAD(I, bool, GetDeviceType, (Byte*)), OVERLOAD(I, bool, GetDeviceType, (I::Type&)))));
    }
    {
        using I = IFeature0007DeviceFriendlyName;
        t.push_back(Of<I>(Methods<I>(&I::GetFriendlyNameLen,
                                     OVERLOAD(I, bool, GetFriendlyName, (unsigned short, std::vector<Byte>*)),
                                     OVERLOAD(I, bool, GetFriendlyName, (std::string*)),
                                     OVERLOAD(I, bool, GetDefaultFriendlyName, (unsigned short, std::vector<Byte>*)),
                                     OVERLOAD(I, bool, GetDefaultFriendlyName, (std::string*)),
                                     OVERLOAD(I, bool, SetFriendlyName, (unsigned short, const std::vector<Byte>&)),
                                     OVERLOAD(I, bool, SetFriendlyName, (const std::string&)), &I::ResetFriendlyName)));
    }
    {
        using I = IFeature0020ConfigChange;
        // The second template argument names the event the listener subscribes to for this
        // feature.
        t.push_back(Of<I, I::ConfigReport>(Methods<I>(&I::GetConfigurationCookie, &I::SetConfigurationComplete)));
    }
    {
        using I = IFeature00c0DFUControl;
        t.push_back(Of<I, I::ConfigReport>(Methods<I>(&I::SetDFUMode)));
    }
    {
        using I = IFeature00c1DFUControl;
        t.push_back(Of<I, I::ConfigReport>(Methods<I>(&I::GetDFUControl, &I::SetDFUControl)));
    }
    {
        using I = IFeature00c2DFUControl;
        t.push_back(Of<I, I::ConfigReport>(Methods<I>(&I::getDFUStatus, &I::startDFU)));
    }
    {
        using I = IFeature00d0DFU;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::DfuStart, &I::DFUSendPacket, &I::Restart)));
    }
    {
        using I = IFeature1000BatteryUnifiedLevelStatus;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetBatteryLevelStatus, &I::GetBatteryCapability)));
    }
    {
        using I = IFeature1001BatteryVoltage;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::getBatteryInfo, &I::showBatteryStatus)));
    }
    {
        using I = IFeature1300LEDControl;
        t.push_back(
            Of<I>(Methods<I>(&I::GetLEDCount, &I::GetLEDInfo, &I::HasSWControl, &I::SetSWControl, &I::GetLEDState,
                             &I::GetLEDStateAdditionalInfo, &I::SetLEDState, &I::GetNvConfig, &I::SetNvConfig)));
    }
    {
        using I = IFeature1800GenericTest;
        t.push_back(Of<I, I::GenericResponse>(Methods<I>(&I::sendCommand)));
    }
    {
        using I = IFeature1802DeviceReset;
        t.push_back(Of<I>(Methods<I>(&I::forceDeviceReset)));
    }
    {
        using I = IFeature1805OOBState;
        t.push_back(Of<I>(Methods<I>(&I::SetOobState)));
    }
    {
        using I = IFeature1806ConfigurableDeviceProperties;
        t.push_back(Of<I>(Methods<I>(&I::getDeviceNameMaxCount, &I::setDeviceName, &I::setDeviceNameCommit,
                                     &I::setDeviceProperties)));
    }
    {
        using I = IFeature1814ChangeHost;
        // Calls with plain arguments come from Methods; GetCookies is added by hand because of its
        // in/out size argument.
        auto calls = Methods<I>(&I::GetHostInfo, &I::SetCurrentHost, &I::SetCookie);
        // The caller's array and its size.
        calls.push_back([](FuzzedDataProvider& in, I& f) {
            // The caller's buffer, zeroed so that slots the call leaves untouched hold 0.
            short cookies[32] = {};
            // At most 32, the array's length, so the size claimed to the call never exceeds the
            // buffer behind it. For example, 0 gives an empty buffer and 32 gives the whole array.
            short size = in.ConsumeIntegralInRange<short>(0, 32);
            f.GetCookies(&size, cookies);
        });
        // CookieChange is the event subscribed to for this feature.
        t.push_back(Of<I, I::CookieChange>(calls));
    }
    {
        using I = IFeature1815HostsInfos;
        t.push_back(Of<I>(Methods<I>(&I::GetFeatureInfos, &I::GetHostInfos, &I::GetHostDescriptor,
                                     OVERLOAD(I, bool, GetHostFriendlyName, (short, short, std::vector<Byte>*)),
                                     OVERLOAD(I, bool, GetHostFriendlyName, (short, std::string*, bool)),
                                     &I::SetHostFriendlyName, &I::MoveHost, &I::DeleteHost, &I::GetHostOSVersion,
                                     &I::SetHostOSVersion)));
    }
    {
        using I = IFeature1981KeyboardBacklight;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetBacklightDuration, &I::SetBacklightDuration)));
    }
    {
        using I = IFeature1A00PresenterControl;
        t.push_back(
            Of<I>(Methods<I>(&I::GetFeatureInfo, &I::Vibrate, &I::SetPresenterSettings, &I::GetPresenterSettings)));
    }
    {
        using I = IFeature1A013DSensor;
        t.push_back(Of<I, I::RawXYZReport, I::Notif1Report>(
            Methods<I>(&I::SetParameters, &I::GetParameters, &I::GetNumOfModes, &I::SetMode, &I::Get3DSensorState)));
    }
    {
        using I = IFeature1B00SpecialKeys;
        t.push_back(Of<I, I::KeyReport>(Methods<I>(&I::GetCount, &I::GetCtrlIdInfo)));
    }
    {
        using I = IFeature1B03SpecialKeys;
        t.push_back(Of<I, I::KeyReport>(
            Methods<I>(&I::GetCount, &I::GetCtrlIdInfo, &I::GetCtrlIdReporting, &I::SetCtrlIdReporting)));
    }
    {
        using I = IFeature1B04SpecialKeys;
        t.push_back(Of<I, I::KeyReport, I::RawXYReport>(
            Methods<I>(&I::GetCount, &I::GetCtrlIdInfo, &I::GetCtrlIdReporting, &I::SetCtrlIdReporting)));
    }
    {
        using I = IFeature1BC0ReportHIDUsages;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::getInfo, &I::reportUsages, &I::resetAllUsages)));
    }
    {
        using I = IFeature1C00PersistentRemappableAction;
        t.push_back(Of<I>(Methods<I>(&I::getFeatureInfo, &I::getCount, &I::getCidInfo, &I::getPersistentAction,
                                     &I::setPersistentAction, &I::resetPersistentAction, &I::resetToFactorySettings)));
    }
    {
        // Events only; the calls are the device's own (steps below).
        using I = IFeature1D4BWirelessStatus;
        // An empty method list means that steps 0 to 4 do nothing for this feature; the feature is
        // still created and its Report events are still subscribed, so only injected reports and
        // the device's own calls reach it.
        t.push_back(Of<I, I::Report>({}));
    }
    {
        using I = IFeature1E00EnableHiddenFeatures;
        t.push_back(Of<I>(Methods<I>(&I::GetEnableHiddenFeatures, &I::SetEnableHiddenFeatures)));
    }
    {
        using I = IFeature1F1FFirmwareProperties;
        // The 0x1F1F calls, built above, include the property objects and their own calls.
        t.push_back(Of<I, I::Report>(firmwarePropertyCalls()));
    }
    {
        using I = IFeature1F20ADCMeasurement;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetDeviceState, &I::GetNvSleepTimeout, &I::SetNvSleepTimeout,
                                                &I::GetExtendedSettings, &I::SetExtendedSetting)));
    }
    {
        using I = IFeature2005ButtonSwapCancel;
        t.push_back(Of<I, I::SettingChange>(Methods<I>(&I::GetSwapMode, &I::SetSwapMode)));
    }
    {
        using I = IFeature2110Tolvane;
        t.push_back(Of<I>(Methods<I>(&I::GetRatchetControlMode, &I::SetRatchetControlMode)));
    }
    {
        using I = IFeature2121HiResWheel;
        t.push_back(Of<I, I::Report, I::SettingChange, I::RatchetSwitch>(Methods<I>(
            &I::GetWheelCapability, &I::GetRatchetSwitchState,
            OVERLOAD(I, bool, GetWheelMode, (bool*, bool*, bool*, unsigned int*, unsigned int*)),
            OVERLOAD(I, bool, GetWheelMode, (bool*, bool*, unsigned int*, unsigned int*)),
            OVERLOAD(I, bool, SetWheelMode,
                     (bool, bool, bool, unsigned int, unsigned int, bool*, bool*, bool*, unsigned int*, unsigned int*)),
            OVERLOAD(I, bool, SetWheelMode,
                     (bool, bool, unsigned int, unsigned int, bool*, bool*, unsigned int*, unsigned int*)))));
    }
    {
        using I = IFeature2130RatchetWheel;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetWheelMode, &I::SetWheelMode)));
    }
    {
        using I = IFeature2201AdjustableDPI;
        t.push_back(Of<I>(Methods<I>(&I::GetSensorCount, &I::GetSensorDPIList, &I::GetSensorDPI, &I::GetDefaultDPI,
                                     &I::SetSensorDPI, &I::SetSensorDPIwithClamping)));
    }
    {
        using I = IFeature2205PointerMotionScaling;
        t.push_back(Of<I>(Methods<I>(&I::GetPointerScalingValue, &I::SetPointerScalingValue)));
    }
    {
        using I = IFeature2230AngleSnapping;
        t.push_back(Of<I>(Methods<I>(&I::GetAngleSnapping, &I::SetAngleSnapping)));
    }
    {
        using I = IFeature2240SurfaceTuning;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetCalibrationData, &I::SetCalibrationData,
                                                &I::InitializeCalibration, &I::CalibrateShutter, &I::CalibrateSqual,
                                                &I::StopCalibration, &I::ExitCalibrationMode)));
    }
    {
        using I = IFeature2400HybridTracking;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::IsHybridEngineEnabled, &I::EnableHybridEngine,
                                                &I::GetHybridReportingMode, &I::SetHybridReportingMode)));
    }
    {
        using I = IFeature40A2FnInversion;
        t.push_back(Of<I, I::SettingChange>(Methods<I>(&I::GetGlobalFnInversion, &I::SetGlobalFnInversion)));
    }
    {
        using I = IFeature40A3FnInversion;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetGlobalFnInversion, &I::SetGlobalFnInversion)));
    }
    {
        using I = IFeature4220LockKeyState;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetLockState)));
    }
    {
        using I = IFeature4521DisableKeys;
        t.push_back(Of<I, I::SettingChange>(Methods<I>(&I::GetCapabilities, &I::GetDisabledKeys, &I::SetDisabledKeys)));
    }
    {
        using I = IFeature4522DKU;
        t.push_back(Of<I>(Methods<I>(&I::GetCapabilities, &I::DisableKeys, &I::EnableKeys, &I::EnableAllKeys)));
    }
    {
        using I = IFeature4530DualPlatform;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetPlatform, &I::SetPlatform)));
    }
    {
        using I = IFeature4531MultiPlatform;
        t.push_back(Of<I, I::Report>(
            Methods<I>(&I::GetFeatureInfos, &I::GetPlatformDescriptor, &I::GetHostPlatform, &I::setHostPlatform)));
    }
    {
        using I = IFeature4540KBLayout;
        t.push_back(Of<I>(Methods<I>(&I::GetKeyboardLayout)));
    }
    {
        using I = IFeature4600Crown;
        t.push_back(Of<I, I::CrownEvent>(Methods<I>(&I::GetInfo, &I::GetMode, &I::SetMode)));
    }
    {
        using I = IFeature6010Gestures;
        t.push_back(Of<I>(Methods<I>(&I::GetTouchpadFWItems, &I::SetTouchpadFWItems)));
    }
    {
        using I = IFeature6012Gestures;
        t.push_back(Of<I>(Methods<I>(&I::GetTouchpadWin8FWItems, &I::SetTouchpadWin8FWItems)));
    }
    {
        using I = IFeature6100TouchPadRawXY;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetTouchPadInfo, &I::GetRawReportState, &I::SetRawReportState)));
    }
    {
        using I = IFeature6500Gestures;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetGestureCount, &I::GetGestureIDInfo, &I::IsEnabled, &I::Enable,
                                                OVERLOAD(I, bool, GetGestureParam, (int, int, int*)),
                                                OVERLOAD(I, bool, GetGestureParam, (int, int, std::vector<Byte>*)),
                                                &I::SetGestureParam)));
    }
    {
        using I = IFeature6501Gestures;
        t.push_back(Of<I, I::GestureReport>(Methods<I>(
            &I::GetRawDescriptor, &I::GetGestureInfo, &I::IsEnabled, &I::Enable, &I::IsDiverted, &I::Divert,
            &I::GetSpec, &I::ParamDefault, &I::GetParam, &I::SetParam, &I::GroupOpen, &I::GroupIsEnabled,
            &I::GroupIsDiverted, &I::GroupGetSpec, &I::GroupParamDefault, &I::GroupGetParam, &I::GroupClose)));
    }
    {
        using I = IFeature8010Gkey;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetCount, &I::GetPhysicalLayout, &I::EnableSoftwareControl)));
    }
    {
        using I = IFeature8020Mkeys;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetCount, &I::SetMkeyLED)));
    }
    {
        using I = IFeature8030MR;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::SetLED)));
    }
    {
        using I = IFeature8060ReportRate;
        // The list is a bitmap byte.
        t.push_back(Of<I>(Methods<I>(&I::GetReportRateList, &I::GetReportRate, &I::SetReportRate)));
    }
    {
        using I = IFeature8070ColorLEDEffects;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetInfo, &I::GetZoneInfo, &I::GetZoneEffect, &I::GetZoneEffectInfo,
                                                &I::SetZoneEffectByIndex, &I::SetZoneEffect, &I::isVersion1OrLater,
                                                &I::GetNvConfig, &I::SetNvConfig, &I::GetLEDBinInfo, &I::GetSWControl,
                                                &I::SetSWControl, &I::GetEffectSettings, &I::ClearEffectSettings,
                                                &I::SetCyclingSense, &I::GetCurrentColor, &I::SynchronizeEffect)));
    }
    {
        using I = IFeature8080PerKeyLighting;
        t.push_back(Of<I>(Methods<I>(
            &I::GetInfo, &I::GetKeyTypeInfo,
            OVERLOAD(I, bool, GetKeyColors, (I::KeyType, std::vector<I::KeyColorCombination>&)),
            OVERLOAD(I, bool, GetKeyColors,
                     (I::KeyType, unsigned short, I::PersistenceOptions, std::vector<I::KeyColorCombination>&)),
            &I::SetKeyColors, &I::SetAllKeysToColor, OVERLOAD(I, bool, FlushLEDS, ()),
            OVERLOAD(I, bool, FlushLEDS, (I::PersistenceOptions)))));
    }
    {
        using I = IFeature8100OnboardProfiles;
        t.push_back(Of<I, I::Report>(
            Methods<I>(&I::GetOnboardProfilesInfo, &I::SetOnboardMode, &I::IsOnboardMode, &I::SetActiveProfile,
                       &I::GetActiveProfile, &I::ReadData, &I::BeginWrite, &I::WriteData, &I::EndWrite,
                       &I::ExecuteMacro, &I::GetCRC, &I::GetActiveProfileResolution, &I::SetActiveProfileResolution)));
    }
    {
        using I = IFeature8110MouseButtonSpy;
        t.push_back(Of<I, I::Report>(
            Methods<I>(&I::GetButtonCount, &I::StartSpy, &I::StopSpy, &I::GetButtonMap, &I::SetButtonMap)));
    }
    {
        using I = IFeature8111LatencyMonitoring;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::GetCapabilities, &I::EnableNotifications)));
    }
    {
        using I = IFeature8120GamingAttachments;
        t.push_back(Of<I, I::Report>(Methods<I>(&I::supportedAttachments, &I::currentAttachments, &I::subscribe)));
    }
    {
        using I = IFeature8123ForceFeedback;
        t.push_back(Of<I, I::ForceNotification>(
            Methods<I>(&I::getInfo, &I::resetAll, &I::downloadEffectConstant, &I::downloadEffectPeriodic,
                       &I::downloadEffectCondition, &I::downloadEffectRamp, &I::setEffectState, &I::destroyEffect,
                       &I::getAperture, &I::setAperture, &I::getGlobalGains, &I::setGlobalGains)));
    }
    {
        using I = IFeature8300Sidetone;
        t.push_back(Of<I>(Methods<I>(&I::getSidetoneLevel, &I::setSidetoneLevel)));
    }
    {
        using I = IFeature8310Equalizer;
        t.push_back(Of<I>(Methods<I>(&I::getEQInfo, &I::getFrequencies, &I::getFrequencyGains, &I::setFrequencyGains,
                                     &I::getMicNoiseReduction, &I::setMicNoiseReduction)));
    }
    return t;
}

// A function-local static, so the table is built exactly once, and its initialisation is
// thread-safe under the language rules.
const std::vector<Entry>& table()
{
    // Built from makeTable on the first call and kept for the whole process.
    static const std::vector<Entry> t = makeTable();
    return t;
}

// Device settings for one input: the quick settings with argument 1, and then a retry count and a
// silent attempt limit read from the input, each from 0 to 2.
DeviceSettings fastSettings(FuzzedDataProvider& in)
{
    // Every field not overwritten below keeps its value from QuickDeviceSettings(1).
    DeviceSettings s = fuzz::QuickDeviceSettings(1);
    // These two bytes come straight after the selector and the setup byte, so they are fixed
    // before any reply is read.
    s.retryCount = in.ConsumeIntegralInRange(0, 2);
    s.silentAttemptLimit = in.ConsumeIntegralInRange(0, 2);
    return s;
}

}  // namespace

// Runs once before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrepareProcess();
    // Builds the table now, so that its cost falls outside the first input's run.
    table();
    return 0;
}

// Bytes are read in a fixed order: the selector, the setup byte, the settings, the index (only
// when a feature was chosen), then one step byte after another. Replies are read from the same
// provider as the steps ask for them, so one byte's meaning depends on everything read before it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // FuzzedDataProvider cannot be copied, so the transport built below reads from this same
    // provider, and its replies use up the bytes the steps would otherwise read.
    FuzzedDataProvider in(data, size);
    const auto& entries = table();
    // One more than the table: the device's own calls only.
    const std::size_t selector = in.ConsumeIntegralInRange<std::size_t>(0, entries.size());
    // Null when no feature was chosen; everything that uses entry checks for this first.
    const Entry* entry = selector < entries.size() ? &entries[selector] : nullptr;
    // Only bit 0 of the setup byte is used.
    const std::uint8_t setup = in.ConsumeIntegral<std::uint8_t>();
    // Odd selects the receiver bus, even selects USB. For example, 0x03 gives a receiver and 0x02
    // gives USB.
    const BusType busType = (setup & 1) ? BusTypeReceiver : BusTypeUsb;
    // Set before the device is made, and again for every input, since the settings depend on input
    // bytes.
    Device::set_default_settings(fastSettings(in));

    // The manager whose queue RunQueuedEvents drains; it is released after the device.
    auto manager = cdevio.getimpl();
    {
        // The product ID follows the bus: a wireless mouse ID behind a receiver, and an
        // application mouse ID over USB.
        auto transport = std::make_shared<fuzz::FuzzTransport>(
            in, busType, busType == BusTypeReceiver ? pids::MouseWireless : pids::MouseApplication);
        // The device is made on the transport and then initialised with the same manager.
        auto device = Device::make<Device>(manager, transport);
        device->initDevice(manager);

        // Declared outside the if, so the feature and its listener live through every step and are
        // released in a set order at the end.
        std::shared_ptr<Feature> feature;
        std::shared_ptr<void> listener;
        if (entry) {
            // An index byte of 0 becomes 1, because slot 0 is taken by the root feature below. For
            // example, 0 gives 1 and 0x2A gives 0x2A.
            const Byte index = std::max<Byte>(1, in.ConsumeIntegral<Byte>());
            // The feature is created with the entry's ID at the chosen index and bound to the
            // device.
            feature = Feature::create_feature(entry->id, index, device);
            // A root feature is placed at index 0 only when a feature was chosen; without one, the
            // table keeps whatever initDevice set up.
            device->set_feature_at_index(0, Feature::create_feature(IFeature0000Root::FeatureId, 0, device));
            // The chosen feature is set after the root, so it lands in its own slot, which is
            // never 0.
            device->set_feature_at_index(index, feature);
            transport->setFavouriteIndex(index);
            // Subscribes to the feature's events, or stays null.
            listener = entry->listen(feature);
        }

        // The input alone decides when the run ends: once the provider is empty, no further step
        // is taken.
        while (in.remaining_bytes() > 0) {
            const std::uint8_t step = in.ConsumeIntegral<std::uint8_t>();
            // Each step byte is reduced modulo 12: values 0 to 4 (5 of 12) call the feature, 5 and
            // 6 inject a report, 7 toggles the link, 8 looks up a feature, 9 makes a device call,
            // 10 fires a timer, and 11 only runs the queue. For example, 0x13 is 19, and 19 mod 12
            // is 7, which toggles the link.
            switch (step % 12) {
                case 0:
                case 1:
                case 2:
                case 3:
                case 4:
                    // Skipped without a feature, or for a row such as 0x1D4B whose method list is
                    // empty.
                    if (entry && !entry->methods.empty())
                        fuzz::Pick(in, entry->methods)(in, *feature);
                    break;
                case 5:
                case 6:
                    // Two of the twelve step values send an unsolicited report.
                    transport->injectUnsolicited();
                    break;
                case 7:
                    // Flips the transport's link state; the next 7 flips it back.
                    transport->setConnected(!transport->connected());
                    break;
                case 8:
                    // True looks up a known ID: the chosen feature's, or 0x0001 when none was
                    // chosen. False looks up any 16-bit ID, which is often one the device does not
                    // have.
                    device->feature_by_id(in.ConsumeBool() ? (entry ? entry->id : 0x0001)
                                                           : in.ConsumeIntegral<std::uint16_t>());
                    break;
                case 9:
                    // One of six device calls, chosen from 0 to 5.
                    switch (in.ConsumeIntegralInRange(0, 5)) {
                        case 0:
                            device->features();
                            break;
                        case 1:
                            device->load_fwinfo(in.ConsumeBool());
                            break;
                        case 2:
                            device->do_fwcheck();
                            break;
                        case 3:
                            device->retry_load_feature_root();
                            break;
                        case 4:
                            device->confirm_configuration();
                            break;
                        case 5:
                            // Later steps may still call the device after it has shut down.
                            device->shutdown();
                            break;
                    }
                    break;
                case 10:
                    // Calls the device's timer handler directly, with a timer number from 0 to 2.
                    device->onTimerEvent(in.ConsumeIntegralInRange(0, 2));
                    break;
                case 11:
                    // Adds no call; the queue is still run below.
                    break;
            }
            // Runs the events queued during the step, including those meant for the listener's
            // subscribers, so that each step's events are handled before the next step starts.
            fuzz::RunQueuedEvents(manager);
        }
        // Released first so that the subscriptions end before the feature they watch goes away.
        listener.reset();
        // The feature is released before the device it was created on.
        feature.reset();
        device.reset();
        // Runs the queue once more, so that events queued during the teardown are handled while
        // the manager is still alive.
        fuzz::RunQueuedEvents(manager);
    }
    // Released only after the device and its queue are done with it.
    manager.reset();
    // Released after the manager, so that the next input starts without the objects this one made.
    cdevio.reset();
    return 0;
}
