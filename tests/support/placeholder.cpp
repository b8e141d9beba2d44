// Keeps the test support library non-empty while its parts are written.
