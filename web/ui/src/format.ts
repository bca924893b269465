// Human-readable sizes, dates and paths for the page (Chinese locale).

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

// 0 → "0 B", 1536 → "1.5 KB", 3221225472 → "3 GB" (powers of 1024).
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  // Number() drops the trailing zeros that toFixed leaves: "1.50" → 1.5.
  return `${Number(value.toFixed(digits))} ${UNITS[unit]}`;
}

const pad = (n: number) => String(n).padStart(2, "0");

// Unix seconds → "今天 14:30", "昨天 09:05", "4月1日 16:00" (this year) or
// "2023年12月31日"; "—" for a missing time.
export function formatDate(seconds: number, now: Date = new Date()): string {
  if (!seconds || !Number.isFinite(seconds)) return "—";
  const date = new Date(seconds * 1000);
  const time = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const dayMs = 24 * 60 * 60 * 1000;
  const t = date.getTime();
  if (t >= startOfToday && t < startOfToday + dayMs) return `今天 ${time}`;
  if (t >= startOfToday - dayMs && t < startOfToday) return `昨天 ${time}`;
  if (date.getFullYear() === now.getFullYear()) {
    return `${date.getMonth() + 1}月${date.getDate()}日 ${time}`;
  }
  return `${date.getFullYear()}年${date.getMonth() + 1}月${date.getDate()}日`;
}

// Full local time for tooltips: "2024-04-01 16:00:00".
export function formatDateTime(seconds: number): string {
  if (!seconds || !Number.isFinite(seconds)) return "";
  const d = new Date(seconds * 1000);
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

// "/a/b" → [{name:"全部文件", path:"/"}, {name:"a", path:"/a"}, {name:"b", path:"/a/b"}].
export function breadcrumbs(path: string): { name: string; path: string }[] {
  const crumbs = [{ name: "全部文件", path: "/" }];
  let current = "";
  for (const part of path.split("/")) {
    if (!part) continue;
    current += `/${part}`;
    crumbs.push({ name: part, path: current });
  }
  return crumbs;
}

// The extension of a file name in lower case, without the dot ("" if none).
export function extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}
