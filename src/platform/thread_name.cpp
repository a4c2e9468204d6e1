/*
 * Names the thread through a terminated copy cut to 15 bytes, as pthread_setname_np refuses longer
 * names.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace kestrum::platform {

void name_calling_thread(std::string_view name) {
    const std::string kept(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace kestrum::platform
