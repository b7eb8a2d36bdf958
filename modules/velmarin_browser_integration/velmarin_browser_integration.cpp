#include "velmarin_browser_integration.h"

#if JUCE_LINUX
 #include <csignal>
 #include <pthread.h>
#endif

#if ! JUCE_WINDOWS
 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <strings.h>
 #include <unistd.h>
#endif

#include <cctype>
#include <cmath>
#include <set>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bridge/ConfinedFolder.cpp"
#include "bridge/MessageLimits.cpp"
#include "bridge/ModelLibrary.cpp"
#include "bridge/ModelMetadataCache.cpp"
#include "bridge/SystemOpener.cpp"
#include "bridge/BrowserComponent.cpp"
#include "bridge/BrowserEventDispatcher.cpp"
#include "bridge/BrowserValueTreeSynchroniser.cpp"
#include "bridge/BrowserIntegrationPluginClient.cpp"
