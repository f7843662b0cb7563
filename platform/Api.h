// QORVEL_API marks the classes and functions that the library's archive keeps for its clients.
// The rest of what the archive is made of is local to it, so none of its own names meets a
// client's.
#pragma once

#define QORVEL_API __attribute__((visibility("default")))
