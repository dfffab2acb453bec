// The status codes: the one vocabulary between the workers, the run and the front ends,
// which word them.
#pragma once

enum StatusCode : int {
    STATUS_READY = 0,
    STATUS_NO_PACKAGE = 1,
    STATUS_UP_TO_DATE = 2,
    STATUS_ERASING = 3,
    STATUS_ERASE_ERROR = 4,
    STATUS_WRITING = 5,
    STATUS_WRITE_ERROR = 6,
    STATUS_VERIFYING = 7,
    STATUS_VERIFIED = 8,
    STATUS_VERIFY_ERROR = 9,
    STATUS_RELOAD_ERROR = 10,
    STATUS_DISABLING = 11,
    STATUS_ENABLING = 12,
    STATUS_DISABLE_ERROR = 13,
    STATUS_ENABLE_ERROR = 14,
    STATUS_INTERRUPTED = 15, // set by no part of the program; only its text exists
    STATUS_SUCCESS = 16,
    STATUS_SHUTDOWN_REQUIRED = 17,
};

// The string-table id of a status code's text, or 0 for a code outside 0..17 (whose
// text is empty).
unsigned StatusTextId(int status);
