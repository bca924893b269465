// The service's JSON API, as the page uses it.
//
// Every request sends "Content-Type: application/json". An answer outside
// 2xx is read as {"error": message} and thrown as an ApiError carrying that
// message (or "request failed with status N" when the body is not JSON).
// A 204 answer yields undefined. Query parameters with empty values are
// left out.

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export type Query = Record<string, string | number | undefined | null>;

function buildUrl(path: string, query?: Query): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value === undefined || value === null || value === "") continue;
    params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

export async function request<T>(
  method: string,
  path: string,
  options: { query?: Query; body?: unknown; signal?: AbortSignal } = {},
): Promise<T> {
  const response = await fetch(buildUrl(path, options.query), {
    method,
    headers: { "Content-Type": "application/json" },
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
    signal: options.signal,
    credentials: "same-origin",
  });
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  if (!response.ok) {
    let message = `request failed with status ${response.status}`;
    try {
      const parsed = JSON.parse(text) as { error?: unknown };
      if (typeof parsed.error === "string" && parsed.error) message = parsed.error;
    } catch {
      // not JSON: keep the status message
    }
    throw new ApiError(message, response.status);
  }
  return JSON.parse(text) as T;
}

// --- records ---------------------------------------------------------------

export interface FileEntry {
  fs_id?: number;
  path: string;
  name: string;
  is_dir: boolean;
  size: number;
  modified: number; // Unix seconds
}

export type SortKey = "name" | "size" | "modified";
export type SortOrder = "asc" | "desc";

export interface ListMeta {
  page: number;
  page_size: number;
  total: number;
  sort: SortKey;
  order: SortOrder;
}

export interface FileList {
  items: FileEntry[];
  meta: ListMeta;
  path: string;
}

export interface AuthStatus {
  demo?: boolean;
  [key: string]: unknown;
}

// --- endpoints -------------------------------------------------------------

export function getHealth(signal?: AbortSignal): Promise<{ status: string }> {
  return request("GET", "/api/v1/health", { signal });
}

// The login state; null when the service does not offer the endpoint.
export async function getAuthStatus(signal?: AbortSignal): Promise<AuthStatus | null> {
  try {
    return await request<AuthStatus>("GET", "/api/v1/auth/status", { signal });
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) return null;
    throw error;
  }
}

export interface ListParams {
  path: string;
  sort?: SortKey;
  order?: SortOrder;
  page?: number;
  pageSize?: number;
}

export function listFiles(params: ListParams, signal?: AbortSignal): Promise<FileList> {
  return request("GET", "/api/v1/files", {
    query: {
      path: params.path,
      sort: params.sort,
      order: params.order,
      page: params.page,
      page_size: params.pageSize,
    },
    signal,
  });
}
