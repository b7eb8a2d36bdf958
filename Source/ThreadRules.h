#pragma once

/*
    Which thread may run a function, stated where the function is declared and defined.

    AURIVOX_AUDIO_THREAD marks a function the host's real-time audio thread runs: it must not
    allocate, lock, log, or wait for another thread except the bounded wait for the inference
    job's output. It goes where a function type's attributes go: after the parameter
    list and `noexcept`, before `override`, on the declaration and on the definition alike.
    With a compiler that knows clang's function effects it becomes [[clang::nonblocking]], and
    -Wfunction-effects reports every call inside that is not known to be non-blocking. Other
    compilers (Debian's clang 14 and GCC 12) see a marker for the reader only, and the
    no-allocation, no-lock tests check the same rule at run time.

    AURIVOX_AUDIO_THREAD_OFFLINE marks a function the audio thread runs only while the host
    renders offline and waits for it: it may allocate and wait (for a model, a stream reset).
    AURIVOX_UNCHECKED (call) marks a call inside a real-time function that the checker cannot
    prove non-blocking and that is so by design: the hand-over to the offline path, on the branch
    taken only when rendering, and the bounded wait for the inference job's output.

    The one known exception to "never locks": reporting a changed latency to the host.
    juce::AudioProcessor::setLatencySamples, when the value changes, notifies the processor's
    listeners (the host's wrapper) taking JUCE's listener lock for each. The real-time path
    reports a latency only when it changes (a late block raising it, a long silence taking it
    back), never on a steady stream, which is what the no-lock tests play.

    A function only the message thread may call starts with JUCE's JUCE_ASSERT_MESSAGE_THREAD
    (it asserts in debug builds).
*/
#if defined(__clang__) && defined(__has_cpp_attribute)
 #if __has_cpp_attribute(clang::nonblocking)
  #define AURIVOX_AUDIO_THREAD [[clang::nonblocking]]
 #endif
#endif

#ifdef AURIVOX_AUDIO_THREAD
 #define AURIVOX_AUDIO_THREAD_OFFLINE [[clang::blocking]]
 #define AURIVOX_UNCHECKED(call)                                  \
  _Pragma ("clang diagnostic push")                               \
      _Pragma ("clang diagnostic ignored \"-Wfunction-effects\"") \
          call;                                                   \
  _Pragma ("clang diagnostic pop")
#else
 #define AURIVOX_AUDIO_THREAD
 #define AURIVOX_AUDIO_THREAD_OFFLINE
 #define AURIVOX_UNCHECKED(call) call
#endif
