/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Included ahead of binderfs.c. The kernel does not export init_ipc_ns or put_ipc_ns to
 * modules, so binderfs.c's uses of them are pointed at ipc_ns_compat.c, which reaches the very
 * same object and function through exported symbols. Behaviour is unchanged.
 */
#ifndef QORVEL_IPC_NS_COMPAT_H
#define QORVEL_IPC_NS_COMPAT_H

#include <linux/ipc_namespace.h>

struct ipc_namespace* qorvel_init_ipc_ns(void);
void qorvel_put_ipc_ns(struct ipc_namespace* ns);

#define init_ipc_ns (*qorvel_init_ipc_ns())
#define put_ipc_ns qorvel_put_ipc_ns

#endif
