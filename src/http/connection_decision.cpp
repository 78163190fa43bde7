#include "http/connection_decision.hpp"

namespace http {

ConnectionDecision decide_connection(const RequestFacts& request, const ResponseFacts& response) {
    ConnectionDecision d;
    bool close = response.close_requested;
    // An HTTP/1.0 client keeps the connection only when told so, and only
    // an answer whose end it can find without the close may tell it.
    const bool ends_without_close = request.head || response.length_known || !response.allows_body;
    if (request.keep_alive_10 && !request.framing_ends_connection && ends_without_close) {
        if (response.connection_field == ConnectionField::Absent) {
            d.announce = Announcement::KeepAlive;
        }
    } else if (!request.http11 || request.close_token || request.framing_ends_connection) {
        close = true;
    }
    if (response.connection_field == ConnectionField::Close) close = true;
    if (response.body == UnreadBody::AwaitingContinue) close = true;

    // The body is only worth skipping for a connection that stays.
    bool too_large = false;
    if (!close) {
        switch (response.body) {
            case UnreadBody::Small:
                return ConnectionDecision{.skip_body = true};
            case UnreadBody::TooLarge:
                too_large = true;
                close = true;
                // A 1.0 client told "keep-alive" above learns otherwise.
                d.announce = Announcement::Close;
                break;
            case UnreadBody::Lost:
                close = true;
                break;
            case UnreadBody::None:
            case UnreadBody::AwaitingContinue:
                break;
        }
    }
    // An HTTP/1.0 body without a length ends with the connection.
    if (!request.http11 && !request.head && response.allows_body && !response.length_known) {
        close = true;
    }

    const bool field_says_close = response.connection_field == ConnectionField::ListsClose ||
                                  response.connection_field == ConnectionField::Close;
    if (response.connection_field != ConnectionField::Absent &&
        (too_large || (close && !field_says_close))) {
        d.drop_connection_field = true;
    }
    // Closing is HTTP/1.0's default: only a 1.1 client is told, and one
    // told "keep-alive" before a broken body stays told.
    if (close && request.http11 && (too_large || !field_says_close)) {
        d.announce = Announcement::Close;
    }

    if (response.body_cut_short || response.write_failed) close = true;
    d.keep = !close;
    return d;
}

}  // namespace http
