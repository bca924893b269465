import { useEffect, useState } from "preact/hooks";
import { listFiles, type FileList, type SortKey, type SortOrder } from "../api";
import { Breadcrumb } from "./Breadcrumb";
import { FileTable } from "./FileTable";
import { Pager } from "./Pager";

type State =
  | { kind: "loading" }
  | { kind: "error"; message: string }
  | { kind: "ready"; list: FileList };

// One folder of the drive: breadcrumb, sortable list, paging.
export function FileBrowser({ path, onOpen }: { path: string; onOpen: (path: string) => void }) {
  const [sort, setSort] = useState<SortKey>("name");
  const [order, setOrder] = useState<SortOrder>("asc");
  // The page belongs to the folder it was chosen in; another folder starts at 1.
  const [paging, setPaging] = useState({ path, page: 1 });
  const page = paging.path === path ? paging.page : 1;
  const setPage = (next: number) => setPaging({ path, page: next });
  const [state, setState] = useState<State>({ kind: "loading" });
  const [reload, setReload] = useState(0);

  useEffect(() => {
    const abort = new AbortController();
    setState((s) => (s.kind === "ready" ? s : { kind: "loading" }));
    listFiles({ path, sort, order, page }, abort.signal)
      .then((list) => setState({ kind: "ready", list }))
      .catch((error: unknown) => {
        if (abort.signal.aborted) return;
        setState({ kind: "error", message: error instanceof Error ? error.message : String(error) });
      });
    return () => abort.abort();
  }, [path, sort, order, page, reload]);

  const changeSort = (key: SortKey) => {
    if (key === sort) setOrder(order === "asc" ? "desc" : "asc");
    else {
      setSort(key);
      setOrder(key === "name" ? "asc" : "desc");
    }
    setPage(1);
  };

  return (
    <section class="card">
      <div class="card__head">
        <Breadcrumb path={path} onOpen={onOpen} />
        {state.kind === "ready" && <span class="count">共 {state.list.meta.total} 项</span>}
      </div>
      {state.kind === "loading" && <div class="placeholder">正在加载…</div>}
      {state.kind === "error" && (
        <div class="placeholder placeholder--error">
          <p>无法加载文件列表：{state.message}</p>
          <button type="button" class="button" onClick={() => setReload(reload + 1)}>
            重试
          </button>
        </div>
      )}
      {state.kind === "ready" &&
        (state.list.items.length === 0 ? (
          <div class="placeholder">此文件夹为空</div>
        ) : (
          <>
            <FileTable items={state.list.items} sort={sort} order={order} onSort={changeSort} onOpen={onOpen} />
            <Pager meta={state.list.meta} onPage={setPage} />
          </>
        ))}
    </section>
  );
}
