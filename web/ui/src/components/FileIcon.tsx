import type { FileEntry } from "../api";
import { extension } from "../format";

// A coloured glyph for an entry: folders, images, videos, audio, documents,
// archives, code and everything else.
type Kind = "folder" | "image" | "video" | "audio" | "doc" | "archive" | "code" | "file";

const KIND_BY_EXTENSION: Record<string, Kind> = {};
const groups: [Kind, string][] = [
  ["image", "jpg jpeg png gif bmp webp heic heif svg tif tiff raw"],
  ["video", "mp4 mkv mov avi wmv flv webm m4v ts rmvb"],
  ["audio", "mp3 flac wav aac m4a ogg ape wma"],
  ["doc", "txt md pdf doc docx xls xlsx ppt pptx csv rtf epub"],
  ["archive", "zip rar 7z tar gz bz2 xz tgz iso"],
  ["code", "js ts json html css c cpp h py go java sh yaml yml xml"],
];
for (const [kind, list] of groups) for (const ext of list.split(" ")) KIND_BY_EXTENSION[ext] = kind;

function kindOf(entry: FileEntry): Kind {
  if (entry.is_dir) return "folder";
  return KIND_BY_EXTENSION[extension(entry.name)] ?? "file";
}

const PATHS: Record<Kind, string> = {
  folder: "M3 6.5A2.5 2.5 0 0 1 5.5 4h4.09a2 2 0 0 1 1.42.59L12.4 6H18.5A2.5 2.5 0 0 1 21 8.5v9a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z",
  image: "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2zm3.5 5.5a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3zM5 18h14l-4.5-6-3.5 4.5-2.5-3z",
  video: "M4 5h11a2 2 0 0 1 2 2v2.5l4-2.5v10l-4-2.5V17a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2z",
  audio: "M9 17.5V6l11-2v11.5a2.5 2.5 0 1 1-2-2.45V7.4l-7 1.27v8.83a2.5 2.5 0 1 1-2-2.45z",
  doc: "M6 2h8l6 6v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm7 1.5V9h5.5zM8 13h8v1.5H8zm0 3.5h8V18H8z",
  archive: "M6 2h12a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm4 2v2h2V4zm2 2v2h2V6zm-2 2v2h2V8zm2 2v2h2v-2zm-2 2v4h4v-4z",
  code: "M6 2h8l6 6v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm3.3 10.3L7.6 14l1.7 1.7 1.06-1.06L9.72 14l.64-.64zm5.4 0-1.06 1.06.64.64-.64.64 1.06 1.06L16.4 14z",
  file: "M6 2h8l6 6v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm7 1.5V9h5.5z",
};

export function FileIcon({ entry }: { entry: FileEntry }) {
  const kind = kindOf(entry);
  return (
    <svg class={`file-icon file-icon--${kind}`} viewBox="0 0 24 24" aria-hidden="true">
      <path d={PATHS[kind]} fill="currentColor" fill-rule="evenodd" />
    </svg>
  );
}
