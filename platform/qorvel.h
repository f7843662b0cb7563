// The qorvel binder library for a service or a client, in one include: installed as
// <qorvel/qorvel.h>. docs/library.md describes each call.
//
//   LocalBinder      the class a service subclasses (onTransaction)
//   IBinder, sp      a binder object and the reference that holds it
//   Parcel           the typed request and reply
//   String16         UTF-16 text: names, descriptors, string items
//   status_t, OK...  status values (Errors.h)
//   defaultServiceManager, ServiceManager, joinServeLoop
//                    finding and registering services, and serving calls
//   aout, aerr       text streams on standard output and standard error
#pragma once

#include "platform/Errors.h"
#include "platform/IBinder.h"
#include "platform/LocalBinder.h"
#include "platform/Parcel.h"
#include "platform/RefBase.h"
#include "platform/ServiceManager.h"
#include "platform/String16.h"
#include "platform/TextOutput.h"
