#pragma once

namespace testing_support
{
    /** How many times slower the plug-in's own code runs in this build: a sanitizer's build is
        several times slower, so time bounds that tell "bounded" from "stuck" or linear from
        quadratic scale by it. */
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int sanitizerSlowdown = 6;
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    constexpr int sanitizerSlowdown = 6;
 #else
    constexpr int sanitizerSlowdown = 1;
 #endif
#else
    constexpr int sanitizerSlowdown = 1;
#endif
}
