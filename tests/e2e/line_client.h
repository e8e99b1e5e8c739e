// The line protocol of the small GLib-based test clients (loudmouth,
// libpurple): commands on standard input and events on standard output, one
// a line, fields separated by tabs.
//
// usage: CLIENT HOST PORT JID PASSWORD
// Commands: status TEXT | message TO BODY | quit
// Events:   CONNECTED | MESSAGE FROM BODY | DISCONNECTED WHY | BADCOMMAND NAME
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "line_io.h"

namespace line_client {

struct Arguments {
    std::string host;
    unsigned port = 0;
    std::string jid;  // user@domain/resource
    std::string password;

    std::string User() const { return jid.substr(0, jid.find('@')); }
    std::string Resource() const
    {
        size_t slash = jid.find('/');
        return slash == std::string::npos ? std::string() : jid.substr(slash + 1);
    }
    std::string Bare() const { return jid.substr(0, jid.find('/')); }
};

// Reads the arguments or exits with the usage line.
inline Arguments ParseArguments(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT JID PASSWORD\n", argv[0]);
        std::exit(2);
    }
    return {argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3], argv[4]};
}

// Hands each line of standard input, split into fields, to a handler from
// the GLib main loop; an empty field list means standard input closed.
class Commands {
public:
    using Handler = std::function<void(const std::vector<std::string>&)>;

    explicit Commands(Handler handler) : handler_(std::move(handler))
    {
        channel_ = g_io_channel_unix_new(0);
        watch_ = g_io_add_watch(channel_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Commands::Readable, this);
    }
    ~Commands()
    {
        if (watch_)
            g_source_remove(watch_);
        g_io_channel_unref(channel_);
    }
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

private:
    static gboolean Readable(GIOChannel* channel, GIOCondition, gpointer data)
    {
        auto* self = static_cast<Commands*>(data);
        gchar* line = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL) {
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (!text.empty())
                self->handler_(Split(text));
            return TRUE;
        }
        g_free(line);
        if (status == G_IO_STATUS_AGAIN)
            return TRUE;
        self->watch_ = 0;
        self->handler_({});
        return FALSE;
    }

    Handler handler_;
    GIOChannel* channel_ = nullptr;
    guint watch_ = 0;
};

}  // namespace line_client
