import { useEffect, useState } from "preact/hooks";
import { getAuthStatus, getHealth } from "./api";
import { DemoBanner } from "./components/DemoBanner";
import { FileBrowser } from "./components/FileBrowser";
import { Header, type Health } from "./components/Header";
import { currentFolder, pushFolder } from "./location";

export function App() {
  const [health, setHealth] = useState<Health>("checking");
  const [demo, setDemo] = useState(false);
  const [folder, setFolder] = useState(currentFolder);

  useEffect(() => {
    getHealth()
      .then((h) => setHealth(h.status === "ok" ? "ok" : "down"))
      .catch(() => setHealth("down"));
    // An older service without the endpoint, or an error, simply means no banner.
    getAuthStatus()
      .then((status) => setDemo(status?.demo === true))
      .catch(() => setDemo(false));
    const onPop = () => setFolder(currentFolder());
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const open = (path: string) => {
    if (path === folder) return;
    pushFolder(path);
    setFolder(path);
  };

  return (
    <div class="page">
      <Header health={health} />
      <main class="content">
        {demo && <DemoBanner />}
        <FileBrowser path={folder} onOpen={open} />
      </main>
    </div>
  );
}
