// Where users send quillet.log when a task fails unexpectedly. Every catalogue's err.internal
// writes this address out (the catalogues stay plain tables); the catalogue tests hold them to it.
export const SUPPORT_EMAIL = 'support@quillet.dev';
