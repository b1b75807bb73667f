// The directory service client: records, the HTTP client with its fourteen operations, and the
// presence link with its events.
#pragma once

#include "zolva/core/directory/client.hpp"
#include "zolva/core/directory/events.hpp"
#include "zolva/core/directory/presence.hpp"
#include "zolva/core/directory/records.hpp"
