import type { ListMeta } from "../api";

// Previous/next page controls; nothing when everything fits on one page.
export function Pager({ meta, onPage }: { meta: ListMeta; onPage: (page: number) => void }) {
  const pages = Math.max(1, Math.ceil(meta.total / meta.page_size));
  if (pages <= 1) return null;
  return (
    <div class="pager">
      <button type="button" disabled={meta.page <= 1} onClick={() => onPage(meta.page - 1)}>
        上一页
      </button>
      <span>
        第 {meta.page} / {pages} 页
      </span>
      <button type="button" disabled={meta.page >= pages} onClick={() => onPage(meta.page + 1)}>
        下一页
      </button>
    </div>
  );
}
