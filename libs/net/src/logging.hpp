// Log targets of this library, on the process-wide logger of libs/base.
#pragma once

#include "zolva/base/log.hpp"

#define ZLOG_TRACE(target, ...) ::zolva::base::log::trace(target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ::zolva::base::log::debug(target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ::zolva::base::log::info(target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ::zolva::base::log::warn(target, __VA_ARGS__)
