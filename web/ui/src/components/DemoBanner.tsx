// Shown while the service runs on its built-in demo drive.
export function DemoBanner() {
  return (
    <div class="banner" role="note" data-testid="demo-banner">
      <strong>演示模式</strong>
      <span>当前展示的是内置的示例网盘，尚未配置百度网盘开放平台应用，所有数据仅供体验。</span>
    </div>
  );
}
