// The library's classes are reached by headers of their own names, and by
// paths under the library's folder; the transport status pointer is the one
// the device calls take.
#include "CDFUConfiguration.h"
#include "CDFUMintraBrassel.h"
#include "CDFUWendleHid.h"
#include "CDJGamingReceiver.h"
#include "CDJReceiver.h"
#include "CHPPEnum.h"
#include "COrrindelReceiver.h"
#include "CPackagingUtils.h"
#include "CVaskinReceiver.h"
#include "DIDID/DIDID.h"
#include "DIDID/support/pevents.h"
#include "FSRepository.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

static_assert(std::is_base_of_v<CHIDEnum, CHPPEnum>);
static_assert(std::is_base_of_v<CReceiver, CDJReceiver> && std::is_base_of_v<CDJReceiver, CDJGamingReceiver>);
static_assert(std::is_base_of_v<CReceiver, CVaskinReceiver> && std::is_base_of_v<CReceiver, COrrindelReceiver>);
static_assert(std::is_base_of_v<CDFUPureHid, CDFUWendleHid> && std::is_base_of_v<CDFUPureHid, CDFUMintraBrassel>);
static_assert(std::is_base_of_v<FirmwareRepository, FSRepository>);
static_assert(std::is_class_v<CPackagingUtils>);
// A status variable of the transport's type goes to the device calls as it is.
static_assert(std::is_same_v<HPP_STATUS*, int*> && sizeof(HPP_STATUS) == 4 && HPP_ERR_LINK_LOSS == -9);
static_assert(
    std::is_same_v<decltype(&CDevice::GetRegister), DJ_STATUS (CDevice::*)(uint8_t, uint32_t, uint8_t*, HPP_STATUS*)>);

// The capability map is kept in CDFUConfiguration::g_devDFUInfo, one entry per id.
TEST(Names, CapabilityMapStorage)
{
    const CDFUConfiguration::InfoMap& map = CDFUConfiguration::GetDFUInfoMap();
    EXPECT_EQ(&map, &CDFUConfiguration::g_devDFUInfo);
    std::set<uint32_t> ids;
    for (const DFUCapabilityRow& row : g_supportedDFU)
        ids.insert(row.id);
    EXPECT_EQ(map.size(), ids.size());
    for (const DFUCapabilityRow& row : g_supportedDFU)
        EXPECT_EQ(map.at(row.id).caps, row.caps);
}

// The option reader comes with the interface header.
TEST(Names, CommandLineParamFromTheInterfaceHeader)
{
    char value[kCommandLineParamMax + 1] = {};
    EXPECT_EQ(GetCommandLineParam("-a -path=/x/y -b", "-path=", value), 1);
    EXPECT_STREQ(value, "/x/y");
}
