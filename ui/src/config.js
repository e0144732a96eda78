// Compiled-in settings; the host build passes the same values to Vite.
export const serviceOrigin = __SERVICE_ORIGIN__;
export const clientVersion = __CLIENT_VERSION__;
