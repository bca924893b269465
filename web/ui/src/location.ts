// The open folder lives in the address bar (?path=/a/b), so a reload or the
// back button keeps the place.

export function currentFolder(): string {
  const path = new URLSearchParams(window.location.search).get("path");
  return path && path.startsWith("/") ? path : "/";
}

export function folderHref(path: string): string {
  return path === "/" ? window.location.pathname : `${window.location.pathname}?path=${encodeURIComponent(path)}`;
}

export function pushFolder(path: string): void {
  window.history.pushState(null, "", folderHref(path));
}
