export type Health = "checking" | "ok" | "down";

const HEALTH_LABEL: Record<Health, string> = {
  checking: "正在连接服务…",
  ok: "服务运行正常",
  down: "服务连接异常",
};

// The top bar: product name and the service's health.
export function Header({ health }: { health: Health }) {
  return (
    <header class="topbar">
      <div class="brand">
        <svg class="brand__logo" viewBox="0 0 32 32" aria-hidden="true">
          <rect width="32" height="32" rx="8" fill="currentColor" />
          <path d="M9.5 21.5a4.5 4.5 0 0 1-.6-8.96A6.5 6.5 0 0 1 21.4 11a5.25 5.25 0 0 1 1.1 10.5z" fill="#fff" />
        </svg>
        <span class="brand__name">nimbrel</span>
        <span class="brand__tagline">NAS 网盘助手</span>
      </div>
      <div class={`health health--${health}`} role="status" data-testid="health">
        <span class="health__dot" />
        {HEALTH_LABEL[health]}
      </div>
    </header>
  );
}
