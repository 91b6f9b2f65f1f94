import { useEffect, useRef, type ReactNode } from "react";

export interface ContextMenuItem {
  id: string;
  label: ReactNode;
  icon?: ReactNode;
  danger?: boolean;
  onClick: () => void;
}

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: ContextMenuItem[]; onClose: () => void }) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    const close = () => onCloseRef.current();
    window.addEventListener("click", close);
    // Capture, so a scroll of any element closes the menu, not only of the page.
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("click", close);
      window.removeEventListener("scroll", close, true);
    };
  }, []);
  return (
    <div className="qx-context-menu" style={{ left: x, top: y }} onClick={(event) => event.stopPropagation()}>
      {items.map((item) => (
        <button
          key={item.id}
          type="button"
          className="qx-dropdown-item"
          style={item.danger ? { color: "var(--qx-danger)" } : undefined}
          onClick={() => {
            item.onClick();
            onCloseRef.current();
          }}
        >
          {item.icon}
          {item.label}
        </button>
      ))}
    </div>
  );
}
