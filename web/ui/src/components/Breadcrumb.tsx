import { breadcrumbs } from "../format";
import { folderHref } from "../location";

// Clickable trail from the drive's root to the open folder.
export function Breadcrumb({ path, onOpen }: { path: string; onOpen: (path: string) => void }) {
  const crumbs = breadcrumbs(path);
  return (
    <nav class="crumbs" aria-label="当前位置">
      {crumbs.map((crumb, i) => {
        const last = i === crumbs.length - 1;
        return (
          <span class="crumbs__item" key={crumb.path}>
            {i > 0 && <span class="crumbs__sep">/</span>}
            {last ? (
              <span class="crumbs__current" aria-current="page">{crumb.name}</span>
            ) : (
              <a
                href={folderHref(crumb.path)}
                onClick={(e) => {
                  e.preventDefault();
                  onOpen(crumb.path);
                }}
              >
                {crumb.name}
              </a>
            )}
          </span>
        );
      })}
    </nav>
  );
}
