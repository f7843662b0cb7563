// SPDX-License-Identifier: GPL-2.0-only
/*
 * init_ipc_ns and put_ipc_ns for binderfs.c, through exported symbols (see ipc_ns_compat.h).
 */
#include <linux/ipc_namespace.h>
#include <linux/nsproxy.h>
#include <linux/proc_ns.h>
#include <linux/sched/task.h>

#ifndef CONFIG_IPC_NS
#error "the ipc namespace's put operation exists only with CONFIG_IPC_NS"
#endif

/* The idle task never leaves the initial namespaces: its ipc_ns is &init_ipc_ns. */
struct ipc_namespace* qorvel_init_ipc_ns(void) {
  return init_task.nsproxy->ipc_ns;
}

/* Every ipc namespace's ns.ops is ipcns_operations, whose put, ipcns_put, calls put_ipc_ns. */
void qorvel_put_ipc_ns(struct ipc_namespace* ns) {
  ns->ns.ops->put(&ns->ns);
}
