// Codes shared by the receiver update library and its clients.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result of every DJ_ function that answers a status.
typedef enum DJ_STATUS {
    DJ_SUCCESS = 0,
    DJ_INVALID_PARAM = 1,
    DJ_INVALID_HANDLE = 2,
    DJ_NOT_SUPPORTED = 3,
    DJ_NO_FW_UPDATE = 4,
    DJ_NEGATIVE_ANSWER = 5,
    DJ_POSITIVE_ANSWER = 6,
    DJ_LOW_BATTERY = 7,
    DJ_DEVICE_ERROR = 8,
    DJ_TOO_MANY_DEVICES = 9,
    DJ_LINK_LOSS = 10,
    DJ_RESOURCE_ERROR = 11,
    DJ_GENERIC_DFU_ERROR = 12,
    DJ_CRITICAL_ERROR = 13,
    DJ_DFU_IN_PROGRESS = 14,
} DJ_STATUS;

#ifdef __cplusplus
}
#endif
