// aurivox-webview: the page's browser on Linux, a WebKitGTK view in a process of its own,
// embedded into the plug-in's window through XEmbed.
//
// It talks to the plug-in over one socket (fd 3) in frames of a type byte, a 32-bit length in
// host byte order, and the payload:
//   plug-in -> helper   'L' load a URL (the page)          'E' evaluate a script in the page
//                       'Q' quit
//   helper -> plug-in   'W' the embeddable window's id      'M' a message the page posted (JSON text)
//                       'F' the page finished loading        'T' the web process ended (its reason)
//
// Messages use WebKit's own channels: a script message handler ("aurivox") from the page and
// webkit_web_view_evaluate_javascript towards it. Never "javascript:" URLs handed to
// webkit_web_view_load_uri, never navigations of frames: WebKitGTK 2.50's web process
// segfaults when a javascript: URL load meets a navigation in progress in the page.
//
// Usage: aurivox-webview SOCKET-FD PARENT-PID

#include <glib-unix.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    int channel = -1;
    WebKitWebView* view = nullptr;
    std::string input;

    void quit()
    {
        // The plug-in is gone or wants us gone: no reason to tidy anything up.
        _exit (0);
    }

    void sendFrame (char type, const char* data, size_t size)
    {
        std::string frame (5 + size, '\0');
        frame[0] = type;
        const auto length = (uint32_t) size;
        std::memcpy (&frame[1], &length, sizeof (length));
        if (size > 0)
            std::memcpy (&frame[5], data, size);

        size_t done = 0;
        while (done < frame.size())
        {
            // Blocking: the plug-in's reader thread always drains the socket.
            const auto sent = ::send (channel, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                quit();
            done += (size_t) sent;
        }
    }

    void sendText (char type, const std::string& text) { sendFrame (type, text.data(), text.size()); }

    void evaluate (const std::string& script)
    {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
        webkit_web_view_evaluate_javascript (view, script.data(), (gssize) script.size(), nullptr, nullptr, nullptr, nullptr, nullptr);
#else
        webkit_web_view_run_javascript (view, script.c_str(), nullptr, nullptr, nullptr);
#endif
    }

    void handleFrame (char type, std::string payload)
    {
        switch (type)
        {
            case 'L': webkit_web_view_load_uri (view, payload.c_str()); break;
            case 'E': evaluate (payload); break;
            case 'Q': quit(); break;
            default: break;
        }
    }

    gboolean onInput (gint fd, GIOCondition, gpointer)
    {
        char buffer[65536];

        for (;;)
        {
            const auto got = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);
            if (got > 0)
            {
                input.append (buffer, (size_t) got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;

            // End of file or an error: the plug-in closed its end or died.
            quit();
        }

        size_t used = 0;
        while (input.size() - used >= 5)
        {
            uint32_t length = 0;
            std::memcpy (&length, input.data() + used + 1, sizeof (length));
            if (input.size() - used - 5 < length)
                break;

            handleFrame (input[used], input.substr (used + 5, length));
            used += 5 + length;
        }
        input.erase (0, used);
        return G_SOURCE_CONTINUE;
    }

    void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
    {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        auto* value = webkit_javascript_result_get_js_value (result);
        G_GNUC_END_IGNORE_DEPRECATIONS

        // The page posts JSON text; anything else is not a message of ours.
        if (! jsc_value_is_string (value))
            return;

        auto* text = jsc_value_to_string (value);
        sendText ('M', text);
        g_free (text);
    }

    bool isPageAddress (const char* uri)
    {
        return g_str_has_prefix (uri, "file://") || std::strcmp (uri, "about:blank") == 0;
    }

    gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        {
            webkit_policy_decision_use (decision);
            return TRUE;
        }

        // The page itself loads; nothing navigates it away or opens windows.
        auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
        const auto* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && isPageAddress (uri))
            webkit_policy_decision_use (decision);
        else
            webkit_policy_decision_ignore (decision);

        return TRUE;
    }

    void onLoadChanged (WebKitWebView*, WebKitLoadEvent event, gpointer)
    {
        if (event == WEBKIT_LOAD_FINISHED)
        {
            const auto* uri = webkit_web_view_get_uri (view);
            sendText ('F', uri != nullptr ? uri : "");
        }
    }

    void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
    {
        sendText ('T', reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                            : "was terminated");
    }
}

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    channel = std::atoi (argv[1]);
    const auto parent = (pid_t) std::atol (argv[2]);

    // Dies with the plug-in's process, whatever ends it (SIGKILL included). The check after
    // it covers a parent that died before the request was in place.
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        return 0;

    std::signal (SIGPIPE, SIG_IGN);

    // WebKitGTK embedded into an X11 window needs GDK's X11 back end.
    gdk_set_allowed_backends ("x11");
    if (! gtk_init_check (&argc, &argv))
        return 1;

    auto* settings = webkit_settings_new();
    // No GPU compositing: software rendering works on every display, Xvfb included.
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);

    auto* contentManager = webkit_user_content_manager_new();
    g_signal_connect (contentManager, "script-message-received::aurivox", G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (contentManager, "aurivox");

    view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                          "settings", settings,
                                          "user-content-manager", contentManager,
                                          nullptr));

    g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);

    auto* plug = gtk_plug_new (0);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));
    gtk_widget_show_all (plug);

    const auto windowId = (uint64_t) gtk_plug_get_id (GTK_PLUG (plug));
    sendFrame ('W', reinterpret_cast<const char*> (&windowId), sizeof (windowId));

    // Wakes only when the plug-in writes or hangs up; never polls.
    g_unix_fd_add (channel, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);

    gtk_main();
    return 0;
}
